// The IEC master's own steps toward a KV8 gateway, run by hand inside the
// tool's wait: the master takes a pending request, sends the next frame of
// a write (its words collected by index) and gets the gateway's
// confirmation. Shared by the transfer's and the window's tests.
#pragma once
#include <algorithm>
#include <map>
#include <vector>

#include "core/Hand_over.h"
#include "core/Tool_hand_over.h"
#include "tests/IEC_master_fixture.h"

class KV8_master_steps : public IEC_master_line {
 public:
  // What the gateway does with a parameter frame: an activation
  // confirmation, a negative one (cause 7 with the P/N bit), or nothing; or
  // each word confirmed in an ASDU of its own, refused_word refused there.
  enum class Gateway_answer { confirms, refuses, silent, by_word };

 protected:
  Channel_record& Gateway_line() {
    Channel_record& ch = Line(Protocol_iec, 1);
    Started();
    ch.Slot[1].Contr_state = State_working;
    return ch;
  }
  // The gateway words of a frame the master built, by word index.
  void Collect(int32_t n) {
    const uint8_t* f = thread->Send_buffer(1);
    if (n < 12 || f[6] != 110) return;
    frame_ioa = f[10] | f[11] << 8;
    frame_asdu.assign(f + 6, f + n - 2);
    frame_words.clear();
    for (int i = 0, at = 10; i < f[7]; ++i, at += 5) {
      const int32_t word = (f[at] | f[at + 1] << 8) - 0xEC00;
      sent[word] = f[at + 2] | f[at + 3] << 8;
      frame_words.push_back(word);
    }
    ++frames;
  }
  void Master_turn(bool gateway_answers = true) {
    Master_turn(gateway_answers ? Gateway_answer::confirms : Gateway_answer::silent);
  }
  void Master_turn(Gateway_answer answer) {
    comm_IEC_acq& t = *thread;
    if (Channel_table[Ch].Conf_request) {
      t.Take_write_request();
      t.Take_read_request();
    }
    if (t.Transfer_index == 0) return;
    Collect(t.Build_parameter_transfer(1));
    // The gateway answers the frame in flight as a whole: the frame sent
    // back with its cause of transmission changed.
    auto mirrored = [this](uint8_t cause) {
      std::vector<uint8_t> a = frame_asdu;
      a[2] = cause;
      return a;
    };
    if (answer == Gateway_answer::confirms) Receive_asdu(mirrored(7));
    if (answer == Gateway_answer::refuses) Receive_asdu(mirrored(0x47));
    if (answer == Gateway_answer::by_word)
      for (const int32_t word : frame_words) {
        const int32_t ioa = 0xEC00 + word;
        const uint8_t cause = word == refused_word ? 0x47 : 7;
        // Each word repeated with its value, as the standard's mirror asks.
        const uint16_t v = sent[word];
        Receive_asdu({110, 1, cause, 1, static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8),
                      static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0x60});
      }
  }

  // The gateway's answer to a read: words first..last (value 0 unless
  // given), in ASDUs of cause 36 of 40 objects.
  void Gateway_sends(int32_t first, int32_t last, const std::map<int32_t, uint16_t>& values = {}) {
    for (int32_t from = first; from <= last; from += 40) {
      const int32_t n = std::min<int32_t>(40, last - from + 1);
      std::vector<uint8_t> a = {110, static_cast<uint8_t>(n), 36, 1};
      for (int32_t w = from; w < from + n; ++w) {
        const auto it = values.find(w);
        const uint16_t v = it == values.end() ? 0 : it->second;
        const int32_t ioa = 0xEC00 + w;
        a.insert(a.end(), {static_cast<uint8_t>(ioa), static_cast<uint8_t>(ioa >> 8), static_cast<uint8_t>(v),
                           static_cast<uint8_t>(v >> 8), 0x60});
      }
      Receive_asdu(a);
    }
  }

  std::map<int32_t, uint16_t> sent;
  int frames = 0;
  int32_t frame_ioa = 0;
  std::vector<int32_t> frame_words;
  std::vector<uint8_t> frame_asdu;
  int32_t refused_word = -1;
};
