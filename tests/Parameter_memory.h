// The parameter memory of the tests' configurable devices (the FT1.2 Slave
// and Device_104): words by object address, as type 110 writes them and an
// interrogation of group 16 reads them back, and the qualifiers of the
// reset-process commands received. Safe to call from the test and from the
// device's own thread.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class Parameter_memory {
 public:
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
  void Store_word(uint32_t ioa, uint16_t value) {
    std::lock_guard<std::mutex> l(memory_lock_);
    words_[ioa] = value;
  }
  void Record_reset(uint8_t qualifier) {
    std::lock_guard<std::mutex> l(memory_lock_);
    resets_.push_back(qualifier);
  }

 private:
  mutable std::mutex memory_lock_;
  std::map<uint32_t, uint16_t> words_;
  std::vector<uint8_t> resets_;
};
