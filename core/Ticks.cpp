/*
 * Keeps the counters and request flags of the periodic ticks and does the tick work that needs no
 * window of its own. Count_tick_timers moves the timers first, then walks the channels and ends
 * commands and configuration transfers whose countdown reaches 0 in this call. The other duties
 * publish request counts, hide windows and delete event files when space runs short. Counters
 * shared with worker threads are moved by compare-exchange loops, so a value set in between is
 * counted on from rather than lost.
 */
#include "core/Ticks.h"


#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Globals.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "platform/Files.h"
#include "core/Windows.h"

Shared<int16_t> Timer_104_ack[Channel_count + 1];
Shared<uint16_t> Upper_104_idle_counters[Upper_channel_count + 1][2];
Shared<uint16_t> Channel_second_counters[Channel_count + 1];
Shared<uint32_t> Second_count;
Shared<uint32_t> Second_count_2;
int16_t Ten_second_count = 0;
Shared<uint16_t> Ack_reset_countdown;
uint8_t Tick_busy = 0;
uint8_t Hourly_save_busy = 0;

Shared<uint8_t> Rearrange_104_request;
Shared<uint8_t> GPRS_adjust_request;
Shared<uint8_t> GPRS_adjust_repeat;
Shared<uint8_t> Soft_restart_request;
Shared<uint8_t> Recreate_sockets_request;
Shared<int32_t> Pending_read_count[3];

Shared<uint16_t> GPRS_adjust_failures;
Shared<int16_t> Minute_count;
uint8_t Partner_was_reachable = 0;
Shared<int32_t> Removal_clock;
Shared<int32_t> Error_delay_clock;

namespace {
// Both limits lie one below the greatest value of their counter's type, so counting up stops there
// and never wraps to a small value that would look like a fresh timer.
constexpr int16_t Timer_104_limit = 32766;
constexpr uint16_t Second_counter_limit = 65534;

std::function<int64_t(const std::string&)> free_space_fn;

int64_t Free_bytes(const std::string& folder) {
  return free_space_fn ? free_space_fn(folder) : Free_space(folder);
}
}  // namespace

// Stopping at the least int32_t keeps cur - 1 from overflowing, which is undefined for signed
// numbers. The loop relies on a failed exchange loading the current value into cur.
void Count_down_while_not_zero(Shared<int32_t>& v) {
  int32_t cur = v.load();
  while (cur != 0 && cur != std::numeric_limits<int32_t>::min() &&
         !v.compare_exchange(cur, cur - 1)) {
  }
}

int32_t Minutes_to_next_connection(int32_t interval) {
  if (interval <= 0) return 0;
  const Time_record t = Current_time_record.Get();
  const int32_t m = t.wHour * 60 + t.wMinute;
  // With interval 60 and a shift of 5, 10:20 is minute 620: 60 - 20 - 5 gives 35, which is 10:55.
  // At 10:55 the result is 0 and at 10:57 it is -2; the next line adds an interval, giving 60 and
  // 58.
  int32_t next = interval - (m % interval) - Conf.periodical_gi_time_shift_to_earlier;
  if (next == 0 || (next >= -255 && next <= -1)) next += interval;
  return next;
}

void Count_tick_timers() {
  // Wrapping on purpose: the meter threads compare differences.
  Removal_clock = static_cast<int32_t>(static_cast<uint32_t>(Removal_clock.load()) + 1u);
  // Load and store are two separate steps here, so the tick must stay the only writer of these
  // clocks while it runs.
  Error_delay_clock = static_cast<int32_t>(static_cast<uint32_t>(Error_delay_clock.load()) + 1u);
  for (int c = 1; c <= Channel_count; ++c) {
    Count_up_to<int16_t>(Timer_104_idle[c], Timer_104_limit);
    Count_up_to<int16_t>(Timer_104_ack[c], Timer_104_limit);
  }
  for (int u = 1; u <= Upper_channel_count; ++u) {
    Count_up_to<uint16_t>(Upper_104_idle_counters[u][0], Second_counter_limit);
    Count_up_to<uint16_t>(Upper_104_idle_counters[u][1], Second_counter_limit);
  }
  // The APCI timers of the controlled stations and of idle IEC-104 clients
  // run on these seconds.
  Wake_all_IEC_retr();
  Wake_threads_waiting_for_tick();
  for (int s = 1; s <= RLV_station_count; ++s) Count_down_to_zero<uint8_t>(RLV_command_select[s][1]);

  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    // The command has run out of time: no answer goes to its source, and
    // commands waiting in other slots keep their turn.
    if (Count_down_to_zero<uint8_t>(ch.TC_time_count)) Time_out_command(ch);
    // True only on the step from 1 to 0, so the request is dropped once. A transfer taken back by
    // setting Conf_timeout to 0 does not come through here.
    if (Count_down_to_zero<int16_t>(ch.Conf_timeout)) {
      ch.Conf_request = 0;
      ch.Conf_write_contr = 0;
      ch.Conf_read_contr = 0;
    }
    Count_down_while_not_zero(ch.Link_countdown);
    Count_up_to<uint16_t>(Channel_second_counters[c], Second_counter_limit);
    Count_down_while_not_zero(ch.Connection_time_left);
  }
}

void Publish_request_counts() {
  for (int c = 1; c <= Channel_count; ++c) {
    const Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    for (int s = 1; s <= Controller_slots; ++s) {
      const Controller_record& slot = ch.Slot[s];
      if (slot.In_use) Set_AI_status_object(slot.Oleku_BI_IEC_S + 3, slot.Request_count.load());
    }
  }
}

void Hide_forms() {
  for (const char* name : {"TForm1", "TForm7_object_config", "TForm3_IEC_objects",
                           "TForm5_ralvo_objects", "TForm6_ralvo_events"})
    if (Form_model* w = Window(name)) w->Hide();
}

bool Is_event_file_name(const std::string& name) {
  // "*.ev?": at least one character before ".ev", exactly one after it.
  if (name.size() < 5) return false;
  // The suffix is measured from the end: "abc.evn" has 7 characters, so dot is 3. Case is ignored
  // for the e and the v, and the last character may be anything.
  const size_t dot = name.size() - 4;
  return name[dot] == '.' && std::tolower(static_cast<unsigned char>(name[dot + 1])) == 'e' &&
         std::tolower(static_cast<unsigned char>(name[dot + 2])) == 'v';
}

// An empty data_path has to return before back(), which is undefined on an empty string. A
// negative free space figure ends the work without deleting.
void Clean_up_event_files() {
  std::string folder = Conf.data_path;
  if (folder.empty()) return;
  if (folder.back() != '/') folder += '/';
  int64_t free = Free_bytes(folder);
  if (free < 0 || free >= Event_files_min_free) return;

  std::vector<std::string> names;
  // Only plain files of the folder itself: never what a link points at.
  for (const Folder_entry& e : List_folder(folder))
    if (e.regular && Is_event_file_name(e.name)) names.push_back(e.name);
  // Names that start with year, month and day sort by age, so the oldest file goes first.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!File_delete(folder + name)) {
      // Trying it again would only loop on the same file.
      Write_cs_log("Event file not deleted: " + name);
      return;
    }
    // Space is read again after each deletion, so no more files go than are needed to reach the
    // minimum.
    free = Free_bytes(folder);
    if (free < 0 || free >= Event_files_min_free) return;
  }
}

void Set_free_space_function(std::function<int64_t(const std::string&)> fn) {
  free_space_fn = std::move(fn);
}

void Reset_tick_state() {
  for (int c = 0; c <= Channel_count; ++c) {
    Timer_104_ack[c] = 0;
    Channel_second_counters[c] = 0;
  }
  for (auto& u : Upper_104_idle_counters) u[0] = u[1] = 0;
  Second_count = 0;
  Second_count_2 = 0;
  Ten_second_count = 0;
  Ack_reset_countdown = 0;
  Tick_busy = 0;
  Hourly_save_busy = 0;
  Rearrange_104_request = 0;
  GPRS_adjust_request = 0;
  GPRS_adjust_repeat = 0;
  Soft_restart_request = 0;
  Recreate_sockets_request = 0;
  for (auto& p : Pending_read_count) p = 0;
  GPRS_adjust_failures = 0;
  Minute_count = 0;
  Partner_was_reachable = 0;
}
