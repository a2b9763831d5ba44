// The Ralvo master's reply reader and decoders on arbitrary octets from its
// serial line: three devices of the types the input chooses share the line,
// and the line's octets arrive in the pieces the input says. Nothing may
// make the thread read or write outside its buffers, the station images,
// the rings or the journal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "field/RLV_acq.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"

namespace {
const uint8_t* in_data = nullptr;
size_t in_size = 0;
size_t in_pos = 0;

// A line that hands out the input: each read takes a piece whose length is
// the next octet, and a purge throws nothing away.
class Input_port : public Serial_port {
 public:
  int Read(uint8_t* buffer, int length) override {
    if (in_pos >= in_size || length <= 0) return 0;
    const size_t piece = std::min<size_t>({static_cast<size_t>(in_data[in_pos++] % 64), static_cast<size_t>(length),
                                           in_size - in_pos});
    std::memcpy(buffer, in_data + in_pos, piece);
    in_pos += piece;
    return static_cast<int>(piece);
  }
  int Write(const uint8_t*, int length) override { return length; }
  bool Set_timeouts(const Serial_timeouts&) override { return true; }
  bool Set_rts(bool) override { return true; }
  bool Set_dtr(bool) override { return true; }
  bool Get_modem_lines(Modem_lines&) override { return false; }
  bool Line_errors(Line_error_counts&) override { return true; }
  bool Set_rs485(bool) override { return false; }
  bool Purge(bool, bool) override { return true; }
  void Interrupt() override {}
  void Close() override {}
};

struct Input_ports : Serial_port_factory {
  std::unique_ptr<Serial_port> Open(const std::string&, const Serial_settings&) override {
    return std::make_unique<Input_port>();
  }
};

struct Line {
  Input_ports ports;
  Line() {
    Set_default_settings();
    Conf.error_count_for_reinit = 1000;
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{1, "fuzz-ralvo"}});
    Field_thread::Set_wait_hook([](int) {});
    Station_active = 1;
    Allocate_object_table(40);
    Object_count = 36;
    const uint8_t types[] = {Type_BI, Type_AI, Type_II, Type_BO_S_E};
    for (int p = 1; p <= 36; ++p) {
      Object_record& o = Object_table[p];
      o.Own_position = p;
      o.TUUP = types[p % 4];
      o.KONV_TUUP = Mode_RLV_IEC;
      o.AT_KONTR = static_cast<int16_t>(11 + p % 3);
      o.AT_OBJ = p / 3 + 1;
      o.MIN_MAST_V = (p % 5 == 0) ? -10.0f : 0.0f;
      o.MAX_MAST_V = 10;
    }
    for (int s = 1; s <= 3; ++s) RLV_served_stations[s] = 1;
  }
};

const int16_t Types[] = {4, 5, 6, 7, 8, 9, 14, 15, 16, 17, 80, 83, 88, 93, 98, 204};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line line;
  if (size < 3) return 0;
  Channel_record& ch = Channel_table[1];
  ch = Channel_record{};
  ch.Kanal = 1;
  ch.Protocol_code = Protocol_ralvo;
  ch.Port = 1;
  ch.Baud_index = static_cast<uint8_t>(2 + data[0] % 10);
  ch.In_use = 1;
  ch.Duplex_G = data[0] >> 7;
  ch.Controller_count = 3;
  for (int k = 1; k <= 3; ++k) {
    Controller_record& c = ch.Slot[k];
    c.In_use = 1;
    c.Kontr = static_cast<int16_t>(10 + k);
    c.Link_aadr = k;
    c.Retr_aadr = k;
    c.Prot_ver = c.Configured_prot_ver = Types[(data[k / 2] >> (4 * (k % 2))) & 0x0F];
  }
  if (data[1] & 0x80) {
    ch.Slot[2].TC_object = data[2];
    ch.Slot[2].TC_operation_type = (data[1] & 0x40) ? 255 : 1;
    ch.TC_request = 1;
  }
  ch.Slot[3].GI_request = data[2] & 1;
  in_data = data + 3;
  in_size = size - 3;
  in_pos = 0;
  comm_RLV_acq t(1, Thread_mark{});
  t.Start();
  // Every exchange reads at least one octet or fails; the passes end once
  // the input is used up.
  for (size_t pass = 0; pass < 4 * size + 64 && in_pos < in_size; ++pass) {
    t.Pass();
    if (t.Event_count > comm_RLV_acq::Event_buffer_entries) __builtin_trap();
  }
  t.Close_port();
  return 0;
}
