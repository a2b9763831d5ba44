// The parameter memory of the tests' configurable devices (the FT1.2 Slave
// and Device_104): words by object address, as type 110 writes them and an
// interrogation of group 16 reads them back, and the qualifiers of the
// reset-process commands received. Safe to call from the test and from the
// device's own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class Parameter_memory {
 public:
  // What the device does with a parameter word (type 110, cause 6): stores
  // and confirms it, refuses it with a negative activation confirmation
  // (cause 7 with the P/N bit) storing nothing, or neither answers nor stores.
  //
  // By word: as a gateway may, every word of a frame is confirmed in an
  // ASDU of its own (one object), and the word at Set_refused_word is
  // refused there (negative, not stored) while the others are stored.
  enum class Parameter_mode { confirm, refuse, ignore, by_word };
  void Set_parameter_mode(Parameter_mode m) { mode_ = m; }
  void Set_refused_word(uint32_t ioa) { refused_word_ = ioa; }
  // The interrogation of the parameters (QOI 36) gets no answer at all.
  void Set_read_silent(bool on) { read_silent_ = on; }
  // The next n interrogations of the parameters are lost (the device never
  // answers them, as when the frame was lost on its way), or refused with a
  // negative activation confirmation and nothing else; the later ones are
  // answered at once and in full.
  void Lose_next_reads(int n) { lost_reads_ = n; }
  void Refuse_next_reads(int n) { refused_reads_ = n; }
  // The interrogations of the parameters received, answered or not.
  int Reads_received() const { return reads_received_; }
  // The next n parameter frames are refused as a whole (negative
  // confirmation, nothing stored); the mode holds for the others.
  void Refuse_next_frames(int n) { refusals_ = n; }
  // A device that answers late: from Hold_answers on, its answers to the
  // parameter requests (confirmations, read words, terminations) wait, in
  // the order they were made, however many requests come meanwhile;
  // Release_answers lets the next n of them go, Release_all all of them
  // and every later one at once. Answers_waiting counts those held.
  void Hold_answers() { held_ = true; }
  void Release_answers(int n) { released_ += n; }
  void Release_all() { held_ = false; }
  int Answers_waiting() const { return waiting_; }
  std::map<uint32_t, uint16_t> Words() const {
    std::lock_guard<std::mutex> l(memory_lock_);
    return words_;
  }
  void Set_words(std::map<uint32_t, uint16_t> words) {
    std::lock_guard<std::mutex> l(memory_lock_);
    words_ = std::move(words);
  }
  std::vector<uint8_t> Resets() const {
    std::lock_guard<std::mutex> l(memory_lock_);
    return resets_;
  }

 protected:
  Parameter_mode Mode() const { return mode_; }
  uint32_t Refused_word() const { return refused_word_; }
  // What the device does with an interrogation of the parameters that came.
  enum class Read_answer { answer, lose, refuse };
  Read_answer Take_read() {
    ++reads_received_;
    if (read_silent_ || Take_one(lost_reads_)) return Read_answer::lose;
    if (Take_one(refused_reads_)) return Read_answer::refuse;
    return Read_answer::answer;
  }
  bool Take_refusal() { return Take_one(refusals_); }
  static bool Take_one(std::atomic<int>& count) {
    int n = count;
    while (n > 0)
      if (count.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  // Whether the oldest waiting answer may go now (one of the released is
  // used up); the device's thread tells how many wait.
  bool Answer_may_go() {
    if (!held_) return true;
    int n = released_;
    while (n > 0)
      if (released_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  bool Answers_held() const { return held_; }
  // Answers released and not gone yet.
  bool Answers_released() const { return released_ > 0; }
  void Set_answers_waiting(int n) { waiting_ = n; }
  static constexpr uint8_t Negative_confirmation = 0x47;
  void Store_word(uint32_t ioa, uint16_t value) {
    std::lock_guard<std::mutex> l(memory_lock_);
    words_[ioa] = value;
  }
  void Record_reset(uint8_t qualifier) {
    std::lock_guard<std::mutex> l(memory_lock_);
    resets_.push_back(qualifier);
  }

 private:
  std::atomic<Parameter_mode> mode_{Parameter_mode::confirm};
  std::atomic<uint32_t> refused_word_{0};
  std::atomic<bool> read_silent_{false};
  std::atomic<int> refusals_{0}, lost_reads_{0}, refused_reads_{0}, reads_received_{0};
  std::atomic<bool> held_{false};
  std::atomic<int> released_{0}, waiting_{0};
  mutable std::mutex memory_lock_;
  std::map<uint32_t, uint16_t> words_;
  std::vector<uint8_t> resets_;
};
