// A change-record sink that hands every record to the test's own routine.
#pragma once
#include <functional>
#include <utility>

#include "upper/Server_link.h"

struct Function_change_sink : Change_record_sink {
  using Routine = std::function<void(char kind, int16_t quality, const Object_record& object, float value,
                                     uint8_t time_from_slot)>;
  Function_change_sink() = default;
  explicit Function_change_sink(Routine r) : routine(std::move(r)) {}
  void Record(char kind, int16_t quality, const Object_record& object, float value,
              uint8_t time_from_slot) override {
    if (routine) routine(kind, quality, object, value, time_from_slot);
  }
  Routine routine;
};
