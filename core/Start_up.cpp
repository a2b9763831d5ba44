#include "core/Start_up.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Controller_table.h"
#include "core/Gen_interrogation.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/Upper_channel_table.h"
#include "platform/Files.h"

int16_t Timer1_tick_count = 0;

void Load_configuration() {
  Compute_UTC_offset();
  Read_timeouts_file();
  Read_param_file();
  Read_conf_file();
  // The numeric board's thread reads the brightness from here, never from
  // the settings that a reload rewrites under it.
  Numeric_brightness = Conf.num_brd_brightness;
  Zero_station_flags_and_peripherals();
  Load_upper_channels();
  Load_channels();
  Load_controllers();
  Update_controller_counts();
  const int32_t n = Object_table_row_count();
  Allocate_object_table(n + 1);
  Load_objects();
  Read_prev_object_values();
  int upper = 0, controllers = 0;
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const Upper_channel_record& r = Upper_channel_table[u];
    upper += r.Kanal != 0 || r.Protocol_code != Upper_protocol_none || r.In_use;
  }
  for (int c = 1; c <= Channel_count; ++c) controllers += Channel_table[c].Controller_count;
  const int channels = Channel_rows_loaded;
  Write_cs_log("Configuration loaded: upper channels " + std::to_string(upper) + ", channels " +
               std::to_string(channels) + ", controllers " + std::to_string(controllers) +
               ", objects " + std::to_string(Object_count));
}

void Init_shared_arrays() { Reset_station_images(); }

void Count_restarts() {
  const std::string path = Conf.data_path + "rest_cnt.txt";
  int64_t count = 0;
  std::vector<std::string> lines;
  if (Read_text_lines(path, lines) && !lines.empty()) {
    std::string line = lines[0].substr(0, 255);
    bool digits = !line.empty();
    for (char c : line)
      if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    // Leading zeros add nothing to the number; only its own digits count
    // against the 32-bit limit.
    const size_t first = digits ? line.find_first_not_of('0') : std::string::npos;
    const std::string number = first == std::string::npos ? "0" : line.substr(first);
    if (digits && number.size() <= 10) {
      count = std::stoll(number);
      if (count > INT32_MAX) count = 0;
    }
  }
  // Written aside and renamed into place: a power cut during the write
  // leaves the old count, never an empty file that starts again from 1.
  std::string error;
  if (!Replace_file(path, std::to_string(count + 1) + "\r\n", error))
    Write_cs_log("rest_cnt.txt not written: " + error);
}
