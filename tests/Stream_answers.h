// What the tests of the IEC master's FT1.2 streams have the device send: a
// time-tagged change of single point 2001 and a short float of 1001, with
// the objects they go to (routed to the centre of Centre_events).
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "codec/FT12.h"
#include "core/Code_tables.h"
#include "core/Object_table.h"
#include "tests/Centre_events.h"

constexpr uint8_t Type_single_point_time = 30;  // M_SP_TB_1
constexpr uint8_t Type_float = 13;              // M_ME_NC_1
constexpr int32_t Single_point = 1, Measured_float = 2;
// A single point ON as its object holds it: the double point's ON.
constexpr double On = 2;
// A user-data frame with one short float: 4 + 13 + 2 octets.
constexpr size_t Float_frame_octets = 19;

// An answer frame carrying an ASDU of the type.
inline std::function<bool(const std::vector<uint8_t>&)> Carries_type(uint8_t type) {
  return [type](const std::vector<uint8_t>& f) {
    return f.size() > 6 && f[0] == ft12::Variable_start && f[6] == type;
  };
}
// Spontaneous, common address 1, IOA 2001 ON at 12:34:56.789 on 26-12-25.
inline std::vector<uint8_t> Change_2001_on() {
  return {Type_single_point_time, 1, 3, 1, 0xD1, 0x07, 1, 0xD5, 0xDD, 34, 12, 25, 12, 26};
}
// Spontaneous, common address 1, IOA 1001.
inline std::vector<uint8_t> Float_1001(float v) {
  uint8_t f[4];
  std::memcpy(f, &v, 4);
  return {Type_float, 1, 3, 1, 0xE9, 0x03, f[0], f[1], f[2], f[3], 0};
}
// Objects 1 (single point 2001) and 2 (measured value 1001) of controller
// Kontr 101, routed to the centre.
inline void Set_up_stream_objects() {
  Allocate_object_table(3);
  Object_count = 2;
  const int32_t ioa[] = {0, 2001, 1001};
  for (int32_t p = 1; p <= 2; ++p) {
    Object_record& o = Object_table[static_cast<size_t>(p)];
    o.TUUP = p == Single_point ? Type_BI : Type_AI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.AT_KONTR = 101;
    o.AT_OBJ = ioa[p];
    o.MOOTMISE_ID = 100 + p;
    o.Newest_slot = 1;
    Centre_events::Route(o);
  }
  Rebuild_object_index();
}
