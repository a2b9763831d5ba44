// The DNP3 master of one line.
#include "field/dnp3/DNP3_master.h"

#include <algorithm>
#include <cstring>

namespace dnp3 {
namespace {
// Frames of the outstation asked one call handles at most: the segments of
// several full fragments with its keep-alives and unsolicited responses
// between them. Only its own frames count: a chatty neighbour on the line
// must not use up the answer's budget and make a false time-out; the
// octets read (below) bound what the others send. Each frame is bounded by
// the read time-outs, so the call is too.
constexpr int Frame_budget = 200;
// What a call reads while it waits for one answer: the octets of the
// largest fragment on the line (9 segments, each a full frame) and as much
// again for what comes between. Each fragment of the answer that arrives
// renews it, up to a number of fragments; so a call lasts the line time of
// its fragments and the read time-outs, whatever else the line carries.
constexpr int Octets_per_fragment = 2 * 9 * Max_frame_octets;
constexpr int Fragments_max = 32;
// Octets given up while looking for a start before the call ends.
constexpr int Garbage_budget = 4 * Max_frame_octets;
constexpr uint8_t Crob_not_supported = 4;
}  // namespace

void Master::Send_link(uint8_t control, uint16_t outstation) {
  const std::vector<uint8_t> f = Frame(control, outstation, own_, nullptr, 0);
  // A reset or status request opens an exchange; the rest answer one.
  line_.Write(f.data(), static_cast<int>(f.size()), !(control & Ctrl_prm));
}

bool Master::Send_fragment(uint16_t outstation, const std::vector<uint8_t>& fragment, bool answer) {
  for (const std::vector<uint8_t>& s : Segments(fragment, transport_sequence_)) {
    const std::vector<uint8_t> f =
        Frame(Ctrl_dir | Ctrl_prm | Pri_unconfirmed_user_data, outstation, own_, s.data(), static_cast<int>(s.size()));
    if (!line_.Write(f.data(), static_cast<int>(f.size()), answer)) return false;
    answer = true;  // the request's later segments follow at once
  }
  return true;
}

int Master::Read_line(int n) {
  if (octets_left_ <= 0) return 0;
  const int got = line_.Read(input_ + input_length_, std::min(n, octets_left_));
  if (got <= 0) return 0;
  octets_left_ -= got;
  input_length_ += got;
  return got;
}

bool Master::Read_frame(Link_frame& frame) {
  for (int given_up = 0; given_up < Garbage_budget;) {
    if (input_length_ < Header_octets) {
      if (Read_line(Header_octets - input_length_) <= 0) return false;
      continue;
    }
    int total = Frame_octets(input_);
    if (total == 0) {
      // Not a header here: one octet on.
      if (input_[0] == Start_1 && input_[1] == Start_2) ++Frames_dropped;
      std::memmove(input_, input_ + 1, static_cast<size_t>(--input_length_));
      ++given_up;
      continue;
    }
    if (input_length_ < total) {
      if (Read_line(total - input_length_) <= 0) return false;
      continue;
    }
    int used = 0;
    const Parse p = dnp3::Read_frame(input_, total, frame, used);
    std::memmove(input_, input_ + total, static_cast<size_t>(input_length_ - total));
    input_length_ -= total;
    if (p == Parse::Whole) return true;
    ++Frames_dropped;  // a block's CRC: the frame is given up whole
  }
  return false;
}

void Master::Note_iin(uint16_t outstation, const uint8_t* fragment, int n) {
  if (n < 4) return;
  if (fragment[2] & Iin1_device_restart)
    restarted_.insert(outstation);
  else
    restarted_.erase(outstation);
}

Master::Got Master::Next(uint16_t outstation, Link_frame& f) {
  for (int i = 0; i < Frame_budget;) {
    if (!Read_frame(f)) return Got::Nothing;
    const uint16_t from = f.source;
    const bool asked = from == outstation;
    if (asked) ++i;
    if ((f.control & Ctrl_dir) || f.destination != own_ || (!asked && !outstations_.count(from))) {
      ++Frames_dropped;
      continue;
    }
    if (!(f.control & Ctrl_prm)) {
      if (asked) return Got::Link_reply;
      ++Frames_dropped;  // an answer to nothing asked of it
      continue;
    }
    bool pass = false;
    switch (f.control & Ctrl_function) {
      case Pri_reset_link_states:
        expected_fcb_[from] = true;
        Send_link(Ctrl_dir | Sec_ack, from);
        break;
      case Pri_test_link_states:
        Send_link(Ctrl_dir | Sec_ack, from);
        break;
      case Pri_request_link_status:
        Send_link(Ctrl_dir | Sec_link_status, from);
        break;
      case Pri_confirmed_user_data: {
        Send_link(Ctrl_dir | Sec_ack, from);
        const bool fcb = (f.control & Ctrl_fcb) != 0;
        auto e = expected_fcb_.find(from);
        if ((f.control & Ctrl_fcv) && e != expected_fcb_.end() && e->second != fcb) {
          ++Repeats_dropped;  // our ACK was lost: acknowledged again, passed up once
          break;
        }
        expected_fcb_[from] = !fcb;
        pass = true;
        break;
      }
      case Pri_unconfirmed_user_data:
        pass = true;
        break;
      default:
        break;
    }
    if (!pass) continue;
    std::unique_ptr<Reassembly>& r = reassembly_[from];
    if (!r) r = std::make_unique<Reassembly>();
    if (!r->Take(f.data, f.length)) continue;
    const uint8_t* g = r->Fragment();
    const int n = r->Length();
    if (n >= 2 && g[1] == Fc_unsolicited) {
      ++Unsolicited_seen;
      Note_iin(from, g, n);
      if (unsolicited_sink_) unsolicited_sink_(from, g, n);
      if (g[0] & Ac_con) Send_fragment(from, Confirm(g[0], true), true);
      continue;
    }
    if (!asked) {
      ++Foreign_fragments;
      continue;
    }
    fragment_ = r.get();
    return Got::Fragment;
  }
  return Got::Nothing;
}

bool Master::Await_link(uint16_t outstation, uint8_t function) {
  octets_left_ = Octets_per_fragment;
  Link_frame f;
  for (int i = 0; i < Frame_budget; ++i) {
    switch (Next(outstation, f)) {
      case Got::Nothing: return false;
      case Got::Link_reply:
        if ((f.control & Ctrl_function) == function) return true;
        if ((f.control & Ctrl_function) == Sec_nack || (f.control & Ctrl_function) == Sec_not_supported) return false;
        break;
      case Got::Fragment:
        break;  // a response to nothing asked
    }
  }
  return false;
}

int Master::Await_response(uint16_t outstation, uint8_t sequence, const Walk_options& options,
                           const std::function<void()>& sink) {
  Link_frame f;
  uint8_t expected = sequence;
  bool first = true;
  int total = 0;
  int fragments = 0;
  octets_left_ = Octets_per_fragment;
  for (int i = 0; i < Frame_budget; ++i) {
    const Got got = Next(outstation, f);
    if (got == Got::Nothing) return -1;
    if (got != Got::Fragment) continue;
    const uint8_t* r = fragment_->Fragment();
    const int n = fragment_->Length();
    if (n < 4) continue;
    const uint8_t ac = r[0];
    if (r[1] != Fc_response || (ac & Ac_sequence) != expected || (first && !(ac & Ac_fir))) continue;
    std::memset(Response, 0, sizeof Response);
    std::memcpy(Response + Response_data_start, r, static_cast<size_t>(n));
    Fragment_length = n;
    Iin[0] = r[2];
    Iin[1] = r[3];
    Note_iin(outstation, r, n);
    Header_count = Walk_headers(Response + Response_data_start, n, Headers, options);
    total += Header_count;
    if (sink) sink();
    if (ac & Ac_con) Send_fragment(outstation, Confirm(ac, false), true);
    if (ac & Ac_fin) return std::min(total, 127);
    if (++fragments >= Fragments_max) return -1;
    expected = static_cast<uint8_t>((expected + 1) & Ac_sequence);
    first = false;
    octets_left_ = Octets_per_fragment;
    i = 0;
  }
  return -1;
}

int Master::Reset_link(uint16_t outstation) {
  Send_link(Ctrl_dir | Ctrl_prm | Pri_reset_link_states, outstation);
  return Await_link(outstation, Sec_ack) ? 1 : 0;
}

int Master::Request_link_status(uint16_t outstation) {
  Send_link(Ctrl_dir | Ctrl_prm | Pri_request_link_status, outstation);
  return Await_link(outstation, Sec_link_status) ? 1 : 0;
}

int Master::Read_class_0(uint16_t outstation, const std::function<void()>& sink) {
  const uint8_t s = Next_sequence(outstation);
  if (!Send_fragment(outstation, dnp3::Read_class_0(s))) return -1;
  return Await_response(outstation, s, {}, sink);
}

int Master::Read_range(uint16_t outstation, uint16_t type, uint16_t first, uint16_t count, bool records_16,
                       const std::function<void()>& sink) {
  const uint8_t s = Next_sequence(outstation);
  if (!Send_fragment(outstation, dnp3::Read_range(s, type, first, count))) return -1;
  Walk_options o;
  o.records_16 = records_16;
  return Await_response(outstation, s, o, sink);
}

int Master::Write_judged(uint16_t outstation, uint8_t sequence, const std::vector<uint8_t>& request) {
  if (!Send_fragment(outstation, request)) return -1;
  if (Await_response(outstation, sequence, {}, nullptr) < 0) return -1;
  return (Iin[1] & (Iin2_not_supported | Iin2_object_unknown | Iin2_parameter_error)) ? 0 : 1;
}

int Master::Write_range_16(uint16_t outstation, uint16_t type, uint16_t first, const int16_t* values, int n) {
  const uint8_t s = Next_sequence(outstation);
  return Write_judged(outstation, s, dnp3::Write_range_16(s, type, first, values, n)) == 1 ? 1 : 0;
}

int Master::Clear_restart(uint16_t outstation) {
  const uint8_t s = Next_sequence(outstation);
  return Write_judged(outstation, s, dnp3::Clear_restart(s));
}

Control_result Master::Control(uint16_t outstation, uint8_t function, uint16_t index, const Crob& crob) {
  const uint8_t s = Next_sequence(outstation);
  const std::vector<uint8_t> request = dnp3::Control(s, function, index, crob);
  Control_result result;
  if (!Send_fragment(outstation, request)) return result;
  // The echo: the request's objects, the status octet last.
  const int objects = static_cast<int>(request.size()) - 2;
  auto sink = [&] {
    const uint8_t* r = Response + Response_data_start;
    if (Fragment_length == 4) {
      if (Iin[1] & (Iin2_not_supported | Iin2_object_unknown | Iin2_parameter_error)) {
        result.answered = true;
        result.status = Crob_not_supported;
      }
      return;
    }
    if (Fragment_length < 4 + objects || std::memcmp(r + 4, request.data() + 2, static_cast<size_t>(objects - 1)) != 0)
      return;
    result.answered = true;
    result.status = r[4 + objects - 1];
  };
  if (Await_response(outstation, s, {}, sink) < 0) return Control_result{};
  return result;
}

}  // namespace dnp3
