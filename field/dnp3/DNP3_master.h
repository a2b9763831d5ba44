// A DNP3 master (IEEE 1815) toward the outstations of one line: link reset
// and status, class 0 and range reads, the range write and control relay
// output blocks. Each call sends its request and waits for its answer only
// as long as the line's read time-outs allow (no retries); meanwhile it
// acknowledges confirmed user data (a repeat is passed up once), answers an
// outstation's Request Link Status, and confirms unsolicited responses,
// whose objects it does not use.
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

 private:
  enum class Got { Nothing, Link_reply, Fragment };
  bool Send_fragment(uint16_t outstation, const std::vector<uint8_t>& fragment, bool answer = false);
  void Send_link(uint8_t control, uint16_t outstation);
  // The next frame of the outstation, handled as the link has it.
  Got Next(uint16_t outstation, Link_frame& frame);
  bool Read_frame(Link_frame& frame);
  // Reads up to n more octets into the input within the call's budget.
  int Read_line(int n);
  // Waits for the response fragments of the request of `sequence`.
  int Await_response(uint16_t outstation, uint8_t sequence, const Walk_options& options,
                     const std::function<void()>& sink);
  bool Await_link(uint16_t outstation, uint8_t function);
  uint8_t Next_sequence() {
    const uint8_t s = app_sequence_;
    app_sequence_ = static_cast<uint8_t>((app_sequence_ + 1) & Ac_sequence);
    return s;
  }

  Line& line_;
  uint16_t own_ = 254;
  uint8_t app_sequence_ = 0;
  uint8_t transport_sequence_ = 0;
  Reassembly reassembly_;
  // The frame count bit each outstation's next confirmed user data carries
  // (absent: not yet known, the first is taken).
  std::map<uint16_t, bool> expected_fcb_;
  uint8_t input_[Max_frame_octets * 2] = {};
  int input_length_ = 0;
  int octets_left_ = 0;
};

}  // namespace dnp3
