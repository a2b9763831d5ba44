// The FT1.2 device of the IEC master's tests on a pseudo-terminal, shared by
// the tests of the master's link and of the configuration tools' transfers.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/FT12.h"
#include "tests/IEC_master_line.h"
#include "tests/Parameter_memory.h"

// An FT1.2 secondary station (unbalanced) or combined station (balanced)
// with one-octet link addresses, one-octet causes and common addresses and
// two-octet object addresses, written from IEC 60870-5-1/-2/-101 and run on
// its own thread on one end of a pseudo-terminal.
//
// Besides its link it keeps a parameter memory, as a configurable gateway
// does: a parameter word (type 110, cause 6) is stored at its object address
// and confirmed with cause 7; an interrogation of group 16 (type 100,
// QOI 36) is confirmed, answered with every stored word (type 110, cause 36)
// and terminated (cause 10); a reset-process command (type 105) is recorded
// with its qualifier and confirmed. All answers wait in class 1.
//
// As the link layer asks of a secondary station, a frame with FCV whose FCB
// is the one of the station's last such frame is a repetition (its answer
// was lost or late): the last answer goes again and the frame is not
// handled again. A reset of the remote link starts the count afresh.
class Slave : public Parameter_memory {
 public:
  explicit Slave(int fd, bool balanced) : fd_(fd), balanced_(balanced) {
    th_ = std::thread([this] { Run(); });
  }
  ~Slave() {
    stop_ = true;
    th_.join();
  }
  void Set_silent(bool on) { silent_ = on; }
  void Add_station(uint8_t a) {
    std::lock_guard<std::mutex> l(m_);
    stations_.push_back(a);
  }
  // Control octets and, for user data, the type, of every request seen,
  // with the address: {address, C, type or 0}; repeat: the same request as
  // the last one to this address, sent again for an answer that came late.
  struct Seen {
    uint8_t address, control, type;
    bool repeat = false;
  };
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }
  // The requests without the repeated ones: the master's order of steps,
  // however late the device's answers came on a busy machine.
  std::vector<Seen> Requests_without_repeats() {
    std::vector<Seen> r;
    for (const Seen& s : Requests())
      if (!s.repeat) r.push_back(s);
    return r;
  }
  int Acks_received() const { return acks_; }
  // Balanced: the device sends a reset of link of its own once.
  void Send_own_reset(uint8_t a) { own_reset_ = a; }
  // Commands (types 45, 46, 48) are confirmed (cause 7, and an execute
  // terminated with cause 10) or refused (cause 71), the answers waiting
  // in class 1.
  void Refuse_commands(bool on) { refuse_ = on; }
  // An ASDU of the device's own, offered with ACD and sent, behind those
  // queued before it, as the answer to a class 1 poll.
  void Queue_class_1(const std::vector<uint8_t>& asdu) {
    std::lock_guard<std::mutex> l(m_);
    class_1_.push_back(asdu);
  }
  bool Class_1_sent() {
    std::lock_guard<std::mutex> l(m_);
    return class_1_.empty();
  }
  // Runs once on the device's thread just before the first command answer
  // goes out, while the master waits for it on the line.
  void Before_command_answer(std::function<void()> f) {
    std::lock_guard<std::mutex> l(m_);
    before_answer_ = std::move(f);
  }
  // The ASDUs of the commands received, in order.
  std::vector<std::vector<uint8_t>> Orders() {
    std::lock_guard<std::mutex> l(m_);
    return orders_;
  }
  // The faults of a real line, each armed for one request: the first
  // request for which `which` holds (with the answer the station would
  // give: empty for a lost request) is lost on its way to the station, or
  // its answer is lost on the way back (the station handled it and keeps
  // the answer for a repeat), or goes back with its checksum spoiled. A
  // restart forgets the station's link state (its FCB and its last
  // answers) and leaves it deaf to the next `deaf` requests, as a device
  // is while it boots.
  enum class Fault { lose_request, lose_answer, bad_checksum };
  using Fault_filter = std::function<bool(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer)>;
  void Arm(Fault f, Fault_filter which) {
    std::lock_guard<std::mutex> l(m_);
    fault_ = f;
    fault_filter_ = std::move(which);
    fault_at_ = -1;
  }
  void Restart(int deaf) {
    deaf_ = deaf;
    restart_ = true;
  }
  // The index in Requests() of the request the armed fault struck; -1
  // while it has not.
  int Fault_struck_at() {
    std::lock_guard<std::mutex> l(m_);
    return fault_at_;
  }

 private:
  void Run() {
    Read_ft12_frames(
        fd_, stop_, [this](const uint8_t* f, int n) { Answer(f, n); },
        [this] {
          if (own_reset_ && !silent_) Send(Fixed(0xC0, own_reset_.exchange(0)));
        });
  }
  static std::vector<uint8_t> Fixed(uint8_t c, uint8_t a) {
    return {0x10, c, a, static_cast<uint8_t>(c + a), 0x16};
  }
  void Send(const std::vector<uint8_t>& f) {
    std::vector<uint8_t> out = f;
    if (answering_) {
      last_answer_[answering_] = f;
      std::lock_guard<std::mutex> l(m_);
      if (fault_filter_ && fault_ != Fault::lose_request && fault_filter_(request_, f)) {
        fault_filter_ = nullptr;
        fault_at_ = static_cast<int>(seen_.size()) - 1;
        if (fault_ == Fault::lose_answer) return;
        out[out.size() - 2] = static_cast<uint8_t>(out[out.size() - 2] + 1);
      }
    }
    if (write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
  }
  bool Known(uint8_t a) {
    std::lock_guard<std::mutex> l(m_);
    for (uint8_t s : stations_)
      if (s == a) return true;
    return false;
  }
  void Answer(const uint8_t* f, int n) {
    if (f[0] == ft12::Single_character) return;
    if (restart_.exchange(false)) {
      last_fcb_.clear();
      last_answer_.clear();
    }
    const bool variable = f[0] == ft12::Variable_start;
    const uint8_t c = variable ? f[4] : f[1];
    const uint8_t a = variable ? f[5] : f[2];
    const uint8_t type = static_cast<uint8_t>(variable && n > 6 ? f[6] : 0);
    {
      std::lock_guard<std::mutex> l(m_);
      bool repeat = false;
      for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
        if (it->address == a) {
          repeat = (c & 0x40) && it->control == c && it->type == type;
          break;
        }
      seen_.push_back({a, c, type, repeat});
      // Requests lost on the line or while the station boots are in the
      // line's record, and nothing of them reaches the station.
      if (deaf_ > 0) {
        --deaf_;
        return;
      }
      request_.assign(f, f + n);
      if (fault_filter_ && fault_ == Fault::lose_request && fault_filter_(request_, {})) {
        fault_filter_ = nullptr;
        fault_at_ = static_cast<int>(seen_.size()) - 1;
        return;
      }
    }
    if (!(c & 0x40)) {  // the master's answer to a frame of ours
      ++acks_;
      return;
    }
    if (silent_ || !Known(a)) return;
    constexpr uint8_t FCB = 0x20, FCV = 0x10;
    if ((c & 0x0F) == 0 || (c & 0x0F) == 7) {  // a reset of the link or of the frame count bit
      last_fcb_.erase(a);
    } else if (c & FCV) {
      const auto last = last_fcb_.find(a);
      if (last != last_fcb_.end() && last->second == (c & FCB) && last_answer_.count(a)) {
        Send(last_answer_[a]);
        return;
      }
      last_fcb_[a] = c & FCB;
    }
    answering_ = a;
    struct Done {
      uint8_t& to;
      ~Done() { to = 0; }
    } done{answering_};
    switch (c & 0x0F) {
      case 9:  // request status of link
        Send(Fixed(0x0B, a));
        break;
      case 0:  // reset of remote link
      case 2:  // test function of link
      case 7:  // reset of frame count bit (IEC 60870-5-103)
        Send(Fixed(0x00, a));
        break;
      case 3:  // user data: the interrogation is confirmed by ACK, data waits in class 1
        Send(Fixed(balanced_ ? 0x00 : 0x20, a));
        if (variable && n > 12 && (f[6] == 110 || f[6] == 105 || (f[6] == 100 && f[12] == 36))) {
          Parameter_answers(f, n);
          break;
        }
        if (variable && n > 6 && f[6] == 100) gi_due_ = a;
        if (variable && n > 8 && (f[6] == 45 || f[6] == 46 || f[6] == 48)) Command_answers(f, n);
        break;
      case 10:  // class 1: the command answers, the device's data, the interrogation's confirmation, then nothing
        if (Send_pending(a) || Send_class_1(a)) break;
        if (gi_due_ == a) {
          gi_due_ = 0;
          std::vector<uint8_t> r = {0x68, 0, 0, 0x68, 0x08, a, 100, 1, 7, a, 0, 0, 20, 0, 0};
          ft12::Close_variable_frame(r.data(), 13);
          Send(r);
        } else {
          Send(Fixed(0x09, a));
        }
        break;
      case 11:  // class 2: no data, and ACD while class 1 data waits
        Send(Fixed(Class_1_sent() && !Answer_ready() ? 0x09 : 0x29, a));
        break;
      default:
        break;
    }
  }

  // The command's ASDU (octets 6 to n - 3) with the cause changed.
  void Command_answers(const uint8_t* f, int n) {
    const bool select = (f[n - 3] & 0x80) != 0;
    std::lock_guard<std::mutex> l(m_);
    orders_.emplace_back(f + 6, f + n - 2);
    auto answer = [&](uint8_t cause) {
      std::vector<uint8_t> r(f, f + n);
      r[4] = 0x08;
      r[8] = cause;
      ft12::Close_variable_frame(r.data(), n - 2);
      pending_.push_back(r);
    };
    if (refuse_) return answer(71);
    answer(7);
    if (!select) answer(10);
  }
  // A frame from link address a of user data with the given ASDU.
  static std::vector<uint8_t> User_data(uint8_t a, const std::vector<uint8_t>& asdu) {
    std::vector<uint8_t> r = {0x68, 0, 0, 0x68, 0x08, a};
    r.insert(r.end(), asdu.begin(), asdu.end());
    r.resize(r.size() + 2);
    ft12::Close_variable_frame(r.data(), static_cast<int>(r.size()) - 2);
    return r;
  }
  void Parameter_answers(const uint8_t* f, int n) {
    const uint8_t a = f[5], type = f[6], count = f[7] & 0x7F, ca = f[9];
    std::vector<uint8_t> confirmation(f + 6, f + n - 2);
    confirmation[2] = 7;
    std::lock_guard<std::mutex> l(m_);
    if (type == 100) {
      const Read_answer r = Take_read();
      if (r == Read_answer::lose) return;
      if (r == Read_answer::refuse) {
        confirmation[2] = Negative_confirmation;
        return pending_.push_back(User_data(a, confirmation));
      }
    }
    if (type == 110 && Mode() == Parameter_mode::by_word) {
      for (int i = 0, at = 10; i < count && at + 5 <= n - 2; ++i, at += 5) {
        const uint32_t ioa = static_cast<uint32_t>(f[at] | f[at + 1] << 8);
        const bool refused = ioa == Refused_word();
        std::vector<uint8_t> one = {110, 1, refused ? Negative_confirmation : uint8_t{7}, ca};
        one.insert(one.end(), f + at, f + at + 5);
        if (!refused) Store_word(ioa, static_cast<uint16_t>(f[at + 2] | f[at + 3] << 8));
        pending_.push_back(User_data(a, one));
      }
      return;
    }
    if (type == 110 && Take_refusal()) {
      confirmation[2] = Negative_confirmation;
      return pending_.push_back(User_data(a, confirmation));
    }
    if (type == 110 && Mode() != Parameter_mode::confirm) {
      confirmation[2] = Negative_confirmation;
      if (Mode() == Parameter_mode::refuse) pending_.push_back(User_data(a, confirmation));
      return;
    }
    pending_.push_back(User_data(a, confirmation));
    if (type == 105) {
      Record_reset(f[12]);
    } else if (type == 110) {
      for (int i = 0, at = 10; i < count && at + 5 <= n - 2; ++i, at += 5)
        Store_word(static_cast<uint32_t>(f[at] | f[at + 1] << 8), static_cast<uint16_t>(f[at + 2] | f[at + 3] << 8));
    } else {
      std::vector<uint8_t> asdu;
      auto flush = [&] {
        if (asdu.empty()) return;
        asdu[1] = static_cast<uint8_t>((asdu.size() - 4) / 5);
        pending_.push_back(User_data(a, asdu));
        asdu.clear();
      };
      for (const auto& [ioa, v] : Words()) {
        if (asdu.empty()) asdu = {110, 0, 36, ca};
        asdu.insert(asdu.end(), {static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(v),
                                 static_cast<uint8_t>(v >> 8), 0x60});
        if (asdu.size() >= 4 + 20 * 5) flush();
      }
      flush();
      std::vector<uint8_t> termination(f + 6, f + n - 2);
      termination[2] = 10;
      pending_.push_back(User_data(a, termination));
    }
  }
  // The first answer waiting of station a: each station answers its own
  // poll with its own frames.
  std::vector<std::vector<uint8_t>>::iterator Pending_of(uint8_t a) {
    return std::find_if(pending_.begin(), pending_.end(),
                        [a](const std::vector<uint8_t>& f) { return f.size() > 5 && f[5] == a; });
  }
  bool Send_pending(uint8_t a) {
    std::vector<uint8_t> r;
    std::function<void()> before;
    {
      std::lock_guard<std::mutex> l(m_);
      const auto mine = Pending_of(a);
      if (mine == pending_.end()) return false;
      // Held answers to parameter requests wait in order, and what queued
      // behind them waits with them, as in the device's one class 1 queue.
      Set_answers_waiting(static_cast<int>(pending_.size()));
      if (mine->size() > 6 && Is_parameter_type((*mine)[6]) && !Answer_may_go()) return false;
      Set_answers_waiting(static_cast<int>(pending_.size()) - 1);
      before.swap(before_answer_);
    }
    if (before) before();
    {
      std::lock_guard<std::mutex> l(m_);
      const auto mine = Pending_of(a);
      if (mine == pending_.end()) return false;
      r = *mine;
      pending_.erase(mine);
      if (Pending_of(a) != pending_.end()) {
        r[4] |= 0x20;  // more class 1 data
        ft12::Close_variable_frame(r.data(), static_cast<int>(r.size()) - 2);
      }
    }
    Send(r);
    return true;
  }
  static bool Is_parameter_type(uint8_t type) { return type == 110 || type == 105 || type == 100; }
  // An answer may go at the next class 1 poll (one held back is not ready).
  bool Answer_ready() {
    std::lock_guard<std::mutex> l(m_);
    if (pending_.empty()) return false;
    const bool held = pending_.front().size() > 6 && Is_parameter_type(pending_.front()[6]);
    return !held || !Answers_held() || Answers_released();
  }
  bool Send_class_1(uint8_t a) {
    std::vector<uint8_t> r;
    {
      std::lock_guard<std::mutex> l(m_);
      if (class_1_.empty()) return false;
      r = User_data(a, class_1_.front());
      class_1_.erase(class_1_.begin());
      if (!class_1_.empty()) {
        r[4] |= 0x20;  // more class 1 data
        ft12::Close_variable_frame(r.data(), static_cast<int>(r.size()) - 2);
      }
    }
    Send(r);
    return true;
  }

  int fd_;
  bool balanced_;
  std::atomic<bool> refuse_{false};
  std::vector<std::vector<uint8_t>> pending_;
  std::thread th_;
  std::atomic<bool> stop_{false}, silent_{false};
  std::atomic<uint8_t> gi_due_{0}, own_reset_{0};
  std::atomic<int> acks_{0};
  std::mutex m_;
  std::vector<uint8_t> stations_;
  std::vector<Seen> seen_;
  std::vector<std::vector<uint8_t>> class_1_;
  std::vector<std::vector<uint8_t>> orders_;
  std::function<void()> before_answer_;
  Fault fault_ = Fault::lose_request;  // under m_, with the filter and the index struck
  Fault_filter fault_filter_;
  int fault_at_ = -1;
  std::vector<uint8_t> request_;  // the request being answered
  std::atomic<int> deaf_{0};
  std::atomic<bool> restart_{false};
  // The slave's thread alone: the station answered now, and per station the
  // FCB of its last frame with FCV and its last answer.
  uint8_t answering_ = 0;
  std::map<uint8_t, uint8_t> last_fcb_;
  std::map<uint8_t, std::vector<uint8_t>> last_answer_;
};
