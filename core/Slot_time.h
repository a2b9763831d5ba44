// The time of one value slot: the content of an IEC 60870-5 seven-octet time
// tag (CP56Time2a) without the day of the week, and a source marker.
#pragma once
#include <cstdint>

// Aligned to its size so that a slot time is loaded and stored in one step.
struct alignas(8) Slot_time {
  uint16_t Milliseconds = 0;  // of the minute, 0..59999
  uint8_t Minute = 0;         // bits 0..5; bit 7 set: invalid
  uint8_t Hour = 0;
  uint8_t Day = 0;
  uint8_t Month = 0;
  uint8_t Year = 0;  // of the century
  uint8_t Source = 0;  // 0 device time tag, 1 invalid, 2 own clock
};
static_assert(sizeof(Slot_time) == 8, "slot time is 8 bytes");

enum : uint8_t {
  Slot_source_device = 0,
  Slot_source_invalid = 1,
  Slot_source_own_clock = 2,
};
