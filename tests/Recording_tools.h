// The device configuration tools as the IEC master meets them: a recording
// fake of the three windows with a gateway image of a fixed size.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/Tool_hand_over.h"

// Stands in for the tool windows in tests: progress and grid calls become lines of text in calls,
// and the gateway image is a plain vector of words. One mutex guards both, so other threads may
// call in while the test takes a copy through Calls.
class Recording_tools : public Tool_windows {
 public:
  explicit Recording_tools(int32_t image_words = 0) : image(static_cast<size_t>(image_words)) {}

  void Refresh_progress_bar_1(int16_t value) override { Note("gateway bar " + std::to_string(value)); }
  void Hide_progress_bar_1() override { Note("gateway bar hidden"); }
  void Refresh_all_grids(int32_t mode) override { Note("grids " + std::to_string(mode)); }
  void Set_progress(Tool_bar bar, int position) override {
    Note("bar " + std::to_string(static_cast<int>(bar)) + " " + std::to_string(position));
  }
  void Start_progress(int16_t kontr, bool write) override {
    Note(std::string(write ? "write " : "read ") + std::to_string(kontr));
  }
  int32_t Image_word_count() override {
    std::lock_guard<std::mutex> l(m);
    return static_cast<int32_t>(image.size());
  }
  uint16_t Get_word(int32_t index) override {
    std::lock_guard<std::mutex> l(m);
    // The index must be 0 or more; a read past the end gives 0 and leaves the size alone.
    return index < static_cast<int32_t>(image.size()) ? image[static_cast<size_t>(index)] : 0;
  }
  bool Set_word(int32_t index, uint16_t value, uint8_t& a, uint8_t& b, uint16_t mask) override {
    std::lock_guard<std::mutex> l(m);
    // Writing past the end grows the image, with zero words filling the gap.
    if (index >= static_cast<int32_t>(image.size())) image.resize(static_cast<size_t>(index) + 1);
    uint16_t& w = image[static_cast<size_t>(index)];
    const uint16_t old = w;
    // Bits under the mask come from value and the rest stay: old 0x1234, value 0xABCD and mask
    // 0x00FF give 0x12CD. The flags a and b are set on a change and otherwise left as they were.
    w = static_cast<uint16_t>((old & ~mask) | (value & mask));
    if (w != old) a = b = 1;
    return true;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }

  std::mutex m;
  std::vector<uint16_t> image;
  std::vector<std::string> calls;

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(s);
  }
};
