// The DNP3 channel thread on a line shared by three outstations (1, 2, and
// 3, a paged device or not) and what else the line carries: the thread
// polls them in turn while the input says what comes back. Frames of any
// outstation of the line (and of one that is not on it, or to another
// master) come between those of the one asked, so the per-outstation
// reassembly, the foreign fragments, the link answers to the others, the
// unsolicited responses and their walk into the objects, and the clearing
// of a reported restart are all reached. Nothing may read or write outside
// its buffers, and every frame the master sends goes to an outstation of
// the line, from the master's own address, with good CRCs.
//
// Input: the first byte sets the paged device; then turns, one each time
// the master reads an empty line. A turn: its frame count (1 to 4), then
// per frame a selector octet (bits 0-1 the source: 1, 2, 3 or 7, off the
// line; bit 2 to master 253; bits 3-4 the application sequence: as sent,
// that of the last request to the source, the one after it, or the one
// before), the control octet, the user data length and the user data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "field/DNP_acq.h"
#include "field/dnp3/DNP3_app.h"
#include "field/dnp3/DNP3_link.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"

namespace {
constexpr int Ch = 5;
constexpr int Port_number = 4;
constexpr uint16_t Master_address = 254;
constexpr uint16_t Sources[4] = {1, 2, 3, 7};
constexpr int Passes = 24;

// The outstations' side of the line: answers the input gives, each turn
// when the master finds nothing to read, with the sequences of the
// requests it saw where a frame asks for them.
class Responder {
 public:
  void Start(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
    to_read_.clear();
    last_request_.clear();
  }
  void Written(const uint8_t* b, int n) {
    dnp3::Link_frame f;
    int used = 0;
    if (n < dnp3::Header_octets || dnp3::Read_frame(b, n, f, used) != dnp3::Parse::Whole) __builtin_trap();
    if (f.source != Master_address || !(f.control & dnp3::Ctrl_dir)) __builtin_trap();
    if (f.destination != 1 && f.destination != 2 && f.destination != 3) __builtin_trap();
    // The first segment of a request: its application control octet.
    if (f.length >= 2 && (f.data[0] & dnp3::Tr_fir)) last_request_[f.destination] = f.data[1] & dnp3::Ac_sequence;
  }
  int Read(uint8_t* b, int n) {
    if (to_read_.empty()) Next_turn();
    const int m = std::min<int>(n, static_cast<int>(to_read_.size()));
    std::copy_n(to_read_.begin(), m, b);
    to_read_.erase(to_read_.begin(), to_read_.begin() + m);
    return m;
  }
  bool Done() const { return at_ >= size_ && to_read_.empty(); }

 private:
  void Next_turn() {
    if (at_ >= size_) return;
    const int frames = 1 + (data_[at_++] & 3);
    for (int i = 0; i < frames && at_ + 3 <= size_; ++i) {
      const uint8_t selector = data_[at_];
      const uint8_t control = data_[at_ + 1];
      const size_t n = std::min<size_t>(data_[at_ + 2] % (dnp3::Max_user_data + 1), size_ - at_ - 3);
      std::vector<uint8_t> user(data_ + at_ + 3, data_ + at_ + 3 + n);
      at_ += 3 + n;
      const uint16_t source = Sources[selector & 3];
      const uint16_t destination = selector & 4 ? Master_address - 1 : Master_address;
      const int shift = (selector >> 3) & 3;
      if (shift != 0 && user.size() >= 2) {
        const uint8_t asked = last_request_.count(source) ? last_request_[source] : 0;
        const uint8_t sequence = static_cast<uint8_t>((asked + (shift == 1 ? 0 : shift == 2 ? 1 : 15)) & 0x0F);
        user[1] = static_cast<uint8_t>((user[1] & ~dnp3::Ac_sequence) | sequence);
      }
      const std::vector<uint8_t> f =
          dnp3::Frame(control, destination, source, user.data(), static_cast<int>(user.size()));
      to_read_.insert(to_read_.end(), f.begin(), f.end());
    }
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0, at_ = 0;
  std::deque<uint8_t> to_read_;
  std::map<uint16_t, uint8_t> last_request_;
};

Responder responder;

class Responder_port : public Serial_port {
 public:
  int Read(uint8_t* b, int n) override { return responder.Read(b, n); }
  int Write(const uint8_t* d, int n) override {
    responder.Written(d, n);
    return n;
  }
  bool Set_timeouts(const Serial_timeouts&) override { return true; }
  bool Set_rts(bool) override { return true; }
  bool Set_dtr(bool) override { return true; }
  bool Get_modem_lines(Modem_lines& lines) override {
    lines = Modem_lines{true, true, true, false};
    return true;
  }
  bool Line_errors(Line_error_counts&) override { return false; }
  bool Set_rs485(bool) override { return false; }
  bool Purge(bool, bool) override { return true; }
  void Interrupt() override {}
  void Close() override {}
};

class Responder_ports : public Serial_port_factory {
 public:
  std::unique_ptr<Serial_port> Open(const std::string&, const Serial_settings&) override {
    return std::make_unique<Responder_port>();
  }
};

struct Setup {
  Setup() {
    Set_default_settings();
    const std::filesystem::path logs = std::filesystem::temp_directory_path() / "pxr_fuzz_dnp3_line";
    std::filesystem::create_directories(logs);
    Conf.data_path = logs.string() + "/";
    Set_serial_port_factory(&ports);
    Set_serial_port_map({{Port_number, "fuzz-dnp3"}});
    Field_thread::Set_wait_hook([](int) {});
    Station_active = 1;
  }
  Responder_ports ports;
};

// The objects of the three controllers (Kontr 11..13): each type the walk
// stores, at indexes a response reaches, in both modes.
void Objects() {
  const uint8_t types[] = {Type_BI, Type_AI, Type_AO, Type_II, Type_AO_T, Type_BO_S_SE};
  constexpr int Per_type = 4;
  Allocate_object_table(1 + 3 * 6 * Per_type);
  Object_count = 0;
  for (int16_t kontr = 11; kontr <= 13; ++kontr) {
    for (uint8_t t : types) {
      for (int i = 0; i < Per_type; ++i) {
        Object_record& o = Object_table[++Object_count];
        o.Own_position = Object_count;
        o.MOOTMISE_ID = 100 * kontr + Object_count;
        o.TUUP = t;
        o.KONV_TUUP = i % 2 ? Mode_DNP_RLV : Mode_DNP_IEC;
        o.AT_KONTR = kontr;
        o.AT_OBJ = i * 7;
        o.AT_VALJ_TUUP = t == Type_AO_T ? 2 : 0;
        o.MAX_MAST_V = 100;
        o.YT_KONTR_1 = static_cast<uint16_t>(1 + i);
        o.YT_OBJ = 1 + i;
      }
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  Objects();
  Channel_record& ch = Channel_table[Ch];
  ch = Channel_record{};
  ch.Kanal = Ch;
  ch.Protocol_code = Protocol_dnp;
  ch.Port = Port_number;
  ch.Baud_index = 9;
  ch.In_use = 1;
  ch.Controller_count = 3;
  for (int k = 1; k <= 3; ++k) {
    Controller_record& c = ch.Slot[k];
    c = Controller_record{};
    c.In_use = 1;
    c.Kontr = static_cast<int16_t>(10 + k);
    c.Link_aadr = k;
    c.Prot_ver = k == 2 ? DNP_shifted_points : 0;
    c.ASDU_aadr_pikkus = 200;
  }
  if (data[0] & 1) ch.Slot[3].Prot_ver = DNP_paged_device;
  responder.Start(data + 1, size - 1);
  {
    comm_DNP_acq thread(static_cast<uint8_t>(Ch), Thread_mark{});
    thread.Start();
    // A few passes on once the input is used up: the polls that find the
    // line silent fail their outstations and mark their objects.
    for (int i = 0, after = 0; i < Passes && after < 3; ++i) {
      thread.Pass();
      if (responder.Done()) ++after;
    }
  }
  Allocate_object_table(0);
  return 0;
}
