// What a control centre reads in the station's ASDUs (two-octet cause and
// common address, three-octet object addresses): per information object
// its type, cause, address and quality, and the runs of a centre that
// gathers them while the station and a field thread work.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

struct Centre_point {
  uint8_t type = 0;
  uint8_t cause = 0;
  int32_t ioa = 0;
  uint8_t quality = 0;  // IV 0x80, NT 0x40, SB 0x20, BL 0x10 (counters: IV alone)
};
constexpr uint8_t Centre_IV = 0x80, Centre_NT = 0x40;

// The element's length and where its quality octet stands, by type; 0 for
// a type the centre does not read here.
inline int Centre_element_octets(uint8_t type, int& quality_at) {
  quality_at = 0;
  switch (type) {
    case 1: case 3: return 1;
    case 30: case 31: return 8;
    case 9: case 11: quality_at = 2; return 3;
    case 34: case 35: quality_at = 2; return 10;
    case 13: case 15: quality_at = 4; return 5;
    case 36: case 37: quality_at = 4; return 12;
    default: return 0;
  }
}

inline std::vector<Centre_point> Centre_points(const std::vector<uint8_t>& a) {
  std::vector<Centre_point> out;
  if (a.size() < 6) return out;
  int quality_at = 0;
  const int octets = Centre_element_octets(a[0], quality_at);
  if (octets == 0) return out;
  const int n = a[1] & 0x7F;
  const bool sequence = (a[1] & 0x80) != 0;
  size_t at = 6;
  int32_t ioa = 0;
  for (int i = 0; i < n; ++i) {
    if (!sequence || i == 0) {
      if (at + 3 > a.size()) break;
      ioa = a[at] | (a[at + 1] << 8) | (a[at + 2] << 16);
      at += 3;
    } else {
      ++ioa;
    }
    if (at + static_cast<size_t>(octets) > a.size()) break;
    const uint8_t q = a[at + static_cast<size_t>(quality_at)];
    const bool counter = a[0] == 15 || a[0] == 37;
    out.push_back({a[0], static_cast<uint8_t>(a[2] & 0x3F), ioa, static_cast<uint8_t>(counter ? q & 0x80 : q & 0xF0)});
    at += static_cast<size_t>(octets);
  }
  return out;
}

// The points a centre gathers: next_asdu gives the next value ASDU it
// receives, empty when none came within its own short bound.
class Centre_view {
 public:
  explicit Centre_view(std::function<std::vector<uint8_t>()> next_asdu) : next_(std::move(next_asdu)) {}
  // Gathers until done holds for what came; false when it did not within
  // bound (a steady clock's).
  bool Until(const std::function<bool(const Centre_view&)>& done,
             std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() > end) return false;
      for (const Centre_point& p : Centre_points(next_())) points.push_back(p);
    }
    return true;
  }
  // The last point of ioa that came, null when none.
  const Centre_point* Last(int32_t ioa) const {
    for (size_t i = points.size(); i-- > 0;)
      if (points[i].ioa == ioa) return &points[i];
    return nullptr;
  }
  // Whether every one of ioas came last with (quality & mask) == value.
  bool All(const std::vector<int32_t>& ioas, uint8_t mask, uint8_t value) const {
    for (int32_t i : ioas) {
      const Centre_point* p = Last(i);
      if (!p || (p->quality & mask) != value) return false;
    }
    return true;
  }
  std::vector<Centre_point> points;

 private:
  std::function<std::vector<uint8_t>()> next_;
};
