// A DNP3 master (IEEE 1815) toward the outstations of one line: link reset
// and status, class 0 and range reads, the range write and control relay
// output blocks. Each call sends its request and waits for its answer only
// as long as the line's read time-outs allow (no retries); meanwhile it
// answers the link layer of every outstation of the line, not only the one
// it waits for: it acknowledges confirmed user data (a repeat is passed up
// once), answers Request Link Status, and confirms unsolicited responses,
// which go to the unsolicited sink. A restart (IIN1.7) an outstation
// reports is remembered until Clear_restart clears it.
//
// The response fragments of a read are walked into Headers (entries
// 1..Header_count) over Response, where the fragment starts at octet 14;
// the sink runs for each fragment before it is confirmed.
//
// Threads: one master per line, used by the line's thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "field/dnp3/DNP3_app.h"
#include "field/dnp3/DNP3_link.h"

namespace dnp3 {

// The line the master talks on.
class Line {
 public:
  virtual ~Line() = default;
  // answer: a frame that answers the outstation within a call (an ACK, a
  // link status, a confirm) or continues a request, which goes at once.
  virtual bool Write(const uint8_t* data, int n, bool answer) = 0;
  // Up to n octets within the line's read time-outs: the count read (0 when
  // nothing came in time).
  virtual int Read(uint8_t* buffer, int n) = 0;
};

constexpr int Response_buffer_octets = 2130;
constexpr int Response_data_start = 14;

// What a control request came to.
struct Control_result {
  bool answered = false;  // a response of this request, its echo matching
  uint8_t status = 0;     // the echoed status (answered only)
};

class Master {
 public:
  explicit Master(Line& line) : line_(line) {}

  void Set_own_address(uint16_t address) { own_ = address; }
  uint16_t Own_address() const { return own_; }
  // The outstations sharing the line: frames of any of them are answered.
  void Set_outstations(const std::vector<uint16_t>& addresses) { outstations_ = {addresses.begin(), addresses.end()}; }
  // An unsolicited response of an outstation of the line (its fragment from
  // the application control octet, n octets), before it is confirmed.
  using Unsolicited_sink = std::function<void(uint16_t outstation, const uint8_t* fragment, int n)>;
  void Set_unsolicited_sink(Unsolicited_sink sink) { unsolicited_sink_ = std::move(sink); }

  // 1 answered, 0 not.
  int Reset_link(uint16_t outstation);
  int Request_link_status(uint16_t outstation);
  // The header entries of the response's fragments (0 for a response
  // without objects), -1 without a whole response.
  int Read_class_0(uint16_t outstation, const std::function<void()>& sink);
  int Read_range(uint16_t outstation, uint16_t type, uint16_t first, uint16_t count, bool records_16,
                 const std::function<void()>& sink);
  // 1 when the outstation answered without an error in IIN2.
  int Write_range_16(uint16_t outstation, uint16_t type, uint16_t first, const int16_t* values, int n);
  Control_result Control(uint16_t outstation, uint8_t function, uint16_t index, const Crob& crob);
  // The outstation's last fragment showed IIN1.7.
  bool Restart_seen(uint16_t outstation) const { return restarted_.count(outstation) != 0; }
  // Writes IIN1.7 back to 0: 1 when the outstation answered without an
  // error in IIN2, 0 when it refused, -1 without an answer.
  int Clear_restart(uint16_t outstation);

  // What the last response fragment left.
  uint8_t Response[Response_buffer_octets] = {};
  int Fragment_length = 0;
  Header_entry Headers[Max_headers + 1] = {};
  int Header_count = 0;
  uint8_t Iin[2] = {};

  // Counters for the tests and the logs.
  int Frames_dropped = 0;
  int Repeats_dropped = 0;  // confirmed user data seen again
  int Unsolicited_seen = 0;
  int Foreign_fragments = 0;  // a response of an outstation not asked: dropped

 private:
  enum class Got { Nothing, Link_reply, Fragment };
  bool Send_fragment(uint16_t outstation, const std::vector<uint8_t>& fragment, bool answer = false);
  void Send_link(uint8_t control, uint16_t outstation);
  // The next frame of the outstation, handled as the link has it; those of
  // the line's other outstations are answered on the way.
  Got Next(uint16_t outstation, Link_frame& frame);
  void Note_iin(uint16_t outstation, const uint8_t* fragment, int n);
  bool Read_frame(Link_frame& frame);
  // Reads up to n more octets into the input within the call's budget.
  int Read_line(int n);
  // Waits for the response fragments of the request of `sequence`.
  int Await_response(uint16_t outstation, uint8_t sequence, const Walk_options& options,
                     const std::function<void()>& sink);
  bool Await_link(uint16_t outstation, uint8_t function);
  // Sends a write and judges the answer's IIN2: 1 without an error, 0
  // refused, -1 without an answer.
  int Write_judged(uint16_t outstation, uint8_t sequence, const std::vector<uint8_t>& request);
  // Each outstation's requests count their own sequence: a late response
  // of one can then never carry the sequence of its own next request just
  // because the line's other outstations were asked in between.
  uint8_t Next_sequence(uint16_t outstation) {
    uint8_t& next = app_sequence_[outstation];
    const uint8_t s = next;
    next = static_cast<uint8_t>((next + 1) & Ac_sequence);
    return s;
  }

  Line& line_;
  uint16_t own_ = 254;
  std::map<uint16_t, uint8_t> app_sequence_;  // the next request's, by outstation
  uint8_t transport_sequence_ = 0;
  // Each outstation's segments are reassembled apart: on a shared line
  // another's frames come between those of the one asked.
  std::map<uint16_t, std::unique_ptr<Reassembly>> reassembly_;
  const Reassembly* fragment_ = nullptr;  // the last fragment Next gave
  std::set<uint16_t> outstations_;
  std::set<uint16_t> restarted_;
  Unsolicited_sink unsolicited_sink_;
  // The frame count bit each outstation's next confirmed user data carries
  // (absent: not yet known, the first is taken).
  std::map<uint16_t, bool> expected_fcb_;
  uint8_t input_[Max_frame_octets * 2] = {};
  int input_length_ = 0;
  int octets_left_ = 0;
};

}  // namespace dnp3
