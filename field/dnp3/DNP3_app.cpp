// The DNP3 transport and application layers.
#include "field/dnp3/DNP3_app.h"

#include <algorithm>

namespace dnp3 {
namespace {
// Builds the octets of the master's requests and takes apart those of the responses, with no input
// or output of its own. On the way out a request function makes a fragment and Segments cuts it up
// for the link frames. On the way in Reassembly joins the segments, and Walk_headers then turns
// the fragment's object headers into table entries, stepping over the data by the sizes from
// Object_size. Only Reassembly keeps state between calls; the caller holds the sequence numbers.
constexpr int Bits_single = -1;
// Both marks must stay negative: Walk_headers takes a size below 0 as packed bits and 0 as an
// unknown type.
constexpr int Bits_double = -2;

// Variations count from 1, so variation 3 reads sizes[2]. Variation 0 or one above count gives 0;
// count must not exceed the table's length.
int Size_in(const int* sizes, int count, uint8_t variation) {
  return variation >= 1 && variation <= count ? sizes[variation - 1] : 0;
}

void Put_16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put_32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Starts at the highest octet, so 34 12 gives 0x1234. The caller checks that the octets are there.
uint32_t Get_le(const uint8_t* b, int octets) {
  uint32_t v = 0;
  for (int i = octets - 1; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

// The octets of an index prefix or range field by its code.
int Field_octets(int code) { return code == 3 ? 4 : code; }

std::vector<uint8_t> Request(uint8_t sequence, uint8_t function) {
  return {static_cast<uint8_t>(Ac_fir | Ac_fin | (sequence & Ac_sequence)), function};
}

// A count of 0 is sent as one point. First 250 with count 10 ends at 259, which no longer fits one
// octet, so both indexes go as two: FA 00 03 01.
void Put_range(std::vector<uint8_t>& out, uint16_t type, uint16_t first, uint16_t count) {
  out.push_back(static_cast<uint8_t>(type >> 8));
  out.push_back(static_cast<uint8_t>(type & 0xFF));
  // Summed in 32 bits, so that a range running past 65535 is cut to 65535 below instead of
  // wrapping to a small index.
  const uint32_t last = static_cast<uint32_t>(first) + (count > 0 ? count - 1 : 0);
  if (last <= 0xFF) {
    out.push_back(0x00);
    out.push_back(static_cast<uint8_t>(first));
    out.push_back(static_cast<uint8_t>(last));
  } else {
    out.push_back(0x01);
    Put_16(out, first);
    Put_16(out, static_cast<uint16_t>(std::min<uint32_t>(last, 0xFFFF)));
  }
}
}  // namespace

// A type missing here ends the walk at its header, because without a size the start of the next
// header can't be found.
int Object_size(uint16_t type) {
  static const int g2[] = {1, 7, 3}, g4[] = {1, 7, 3}, g11[] = {1, 7}, g13[] = {1, 7};
  static const int g20[] = {5, 3, 5, 3, 4, 2, 4, 2};
  static const int g21[] = {5, 3, 5, 3, 11, 9, 11, 9, 4, 2, 4, 2};
  static const int g22[] = {5, 3, 5, 3, 11, 9, 11, 9};
  static const int g30[] = {5, 3, 4, 2, 5, 9};
  static const int g31[] = {5, 3, 11, 9, 4, 2, 5, 9};
  static const int g32[] = {5, 3, 11, 9, 5, 9, 11, 15};
  static const int g34[] = {3, 5, 5};
  static const int g40[] = {5, 3, 5, 9};
  static const int g42[] = {5, 3, 11, 9, 5, 9, 11, 15};
  static const int g43[] = {6, 4, 12, 10, 6, 10, 12, 16};
  static const int g50[] = {6, 10, 6, 11};
  static const int g51[] = {6, 6};
  static const int g52[] = {2, 2};
  const uint8_t g = static_cast<uint8_t>(type >> 8), v = static_cast<uint8_t>(type & 0xFF);
  switch (g) {
    case 1: return v == 1 ? Bits_single : v == 2 ? 1 : 0;
    case 2: return Size_in(g2, 3, v);
    case 3: return v == 1 ? Bits_double : v == 2 ? 1 : 0;
    case 4: return Size_in(g4, 3, v);
    case 10: return v == 1 ? Bits_single : v == 2 ? 1 : 0;
    case 11: return Size_in(g11, 2, v);
    case 12: return v == 1 || v == 2 ? 11 : v == 3 ? Bits_single : 0;
    case 13: return Size_in(g13, 2, v);
    case 20: return Size_in(g20, 8, v);
    case 21: return Size_in(g21, 12, v);
    case 22: case 23: return Size_in(g22, 8, v);
    case 30: return Size_in(g30, 6, v);
    case 31: return Size_in(g31, 8, v);
    case 32: case 33: return Size_in(g32, 8, v);
    case 34: return Size_in(g34, 3, v);
    case 40: case 41: return Size_in(g40, 4, v);
    case 42: return Size_in(g42, 8, v);
    case 43: return Size_in(g43, 8, v);
    case 50: return Size_in(g50, 4, v);
    case 51: return Size_in(g51, 2, v);
    case 52: return Size_in(g52, 2, v);
    case 80: return v == 1 ? Bits_single : 0;
    default: return 0;
  }
}

// Entry 0 of the table is left untouched. When the walk ends early, the entries already made stay
// and are counted.
int Walk_headers(const uint8_t* f, int n, Header_entry (&table)[Max_headers + 1], const Walk_options& options) {
  int entries = 0;
  int at = 4;  // control, function, IIN
  while (at + 3 <= n && entries < Max_headers) {
    const uint16_t type = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
    const uint8_t qualifier = f[at + 2];
    at += 3;
    const int prefix_code = qualifier >> 4 & 0x07, range_code = qualifier & 0x0F;
    if (qualifier == 0x06) continue;  // all points of the object: no objects follow
    const int size = options.records_16 && type == G30v4 ? Record_octets : Object_size(type);
    if (size == 0) break;
    if ((qualifier & 0x80) || prefix_code > 3) break;
    // 64 bits, because four-octet fields can give a count of 2^32 (0 to 0xFFFFFFFF), and the size
    // products must not overflow before they are checked.
    int64_t first = 0, count = 0;
    if (range_code <= 2 && prefix_code == 0) {
      // Range codes 0, 1 and 2 give start and stop indexes of 1, 2 and 4 octets each.
      const int w = Field_octets(range_code + 1);
      if (at + 2 * w > n) break;
      first = Get_le(f + at, w);
      const int64_t last = Get_le(f + at + w, w);
      at += 2 * w;
      if (last < first) break;
      count = last - first + 1;
    } else if (range_code >= 7 && range_code <= 9) {
      // Range codes 7, 8 and 9 give a bare count of 1, 2 or 4 octets; without index prefixes the
      // points then start at 0.
      const int w = Field_octets(range_code - 6);
      if (at + w > n) break;
      count = Get_le(f + at, w);
      at += w;
    } else {
      break;
    }
    if (prefix_code == 0) {
      // Packed bits round up to whole octets: 10 single bits take 2 octets, 10 double bits take 3.
      const int64_t octets = size == Bits_single ? (count + 7) / 8 : size == Bits_double ? (count + 3) / 4 : count * size;
      // Checked before the entry is made: the objects must lie within the fragment, and first and
      // count must fit the entry's 16-bit fields, of which count is signed.
      if (octets > n - at || first > 0xFFFF || count > 0x7FFF) break;
      Header_entry& e = table[++entries];
      e = {type, static_cast<uint16_t>(size < 0 ? 1 : size), static_cast<uint16_t>(first), static_cast<int16_t>(count),
           static_cast<uint16_t>(at)};
      at += static_cast<int>(octets);
      continue;
    }
    // Every object carries its own index: one entry each.
    if (size < 0) break;
    const int w = Field_octets(prefix_code);
    bool whole = true;
    // A huge count can't hold the loop: each pass moves on by at least two octets, so the
    // fragment's end stops it.
    for (int64_t j = 0; j < count; ++j) {
      if (at + w + size > n) {
        whole = false;
        break;
      }
      const uint32_t index = Get_le(f + at, w);
      // An object with too high an index, or with no room left in the table, gets no entry, but
      // its octets are still stepped over.
      if (entries < Max_headers && index <= 0xFFFF)
        table[++entries] = {type, static_cast<uint16_t>(size), static_cast<uint16_t>(index), 1,
                            static_cast<uint16_t>(at + w)};
      at += w + size;
    }
    if (!whole) break;
  }
  return entries;
}

std::vector<uint8_t> Read_class_0(uint8_t sequence) {
  std::vector<uint8_t> r = Request(sequence, Fc_read);
  r.insert(r.end(), {60, 1, 0x06});
  return r;
}

std::vector<uint8_t> Read_range(uint8_t sequence, uint16_t type, uint16_t first, uint16_t count) {
  std::vector<uint8_t> r = Request(sequence, Fc_read);
  Put_range(r, type, first, count);
  return r;
}

std::vector<uint8_t> Write_range_16(uint8_t sequence, uint16_t type, uint16_t first, const int16_t* values, int n) {
  std::vector<uint8_t> r = Request(sequence, Fc_write);
  Put_range(r, type, first, static_cast<uint16_t>(std::max(n, 1)));
  // Each value goes as two bare octets with no flag octet; -2 is sent as FE FF.
  for (int i = 0; i < n; ++i) Put_16(r, static_cast<uint16_t>(values[i]));
  return r;
}

std::vector<uint8_t> Control(uint8_t sequence, uint8_t function, uint16_t index, const Crob& c) {
  std::vector<uint8_t> r = Request(sequence, function);
  // 0x28 announces a two-octet count, here 01 00, and a two-octet index before the object.
  r.insert(r.end(), {12, 1, 0x28, 0x01, 0x00});
  Put_16(r, index);
  r.push_back(c.code);
  r.push_back(c.count);
  Put_32(r, c.on_ms);
  Put_32(r, c.off_ms);
  // The status stays last: Master::Control compares the echo up to this octet and takes the
  // outstation's result from it.
  r.push_back(c.status);
  return r;
}

// Takes the sequence of the response being confirmed. Callers may pass its whole control octet, as
// only the low four bits are used.
std::vector<uint8_t> Confirm(uint8_t sequence, bool unsolicited) {
  return {static_cast<uint8_t>(Ac_fir | Ac_fin | (unsolicited ? Ac_uns : 0) | (sequence & Ac_sequence)), Fc_confirm};
}

std::vector<uint8_t> Clear_restart(uint8_t sequence) {
  std::vector<uint8_t> r = Request(sequence, Fc_write);
  r.insert(r.end(), {static_cast<uint8_t>(G80v1 >> 8), static_cast<uint8_t>(G80v1 & 0xFF), 0x00, Iin_restart_index,
                     Iin_restart_index, 0x00});
  return r;
}

std::vector<std::vector<uint8_t>> Segments(const std::vector<uint8_t>& fragment, uint8_t& sequence) {
  std::vector<std::vector<uint8_t>> out;
  const int n = static_cast<int>(fragment.size());
  // The second condition lets an empty fragment still give one segment, a header with both FIR and
  // FIN. 500 octets give segments of 249, 249 and 2.
  for (int at = 0; at < n || out.empty(); at += Segment_data) {
    const int m = std::min(Segment_data, n - at);
    uint8_t th = static_cast<uint8_t>(sequence & Tr_sequence);
    if (at == 0) th |= Tr_fir;
    if (at + m >= n) th |= Tr_fin;
    sequence = static_cast<uint8_t>((sequence + 1) & Tr_sequence);
    std::vector<uint8_t> s{th};
    s.insert(s.end(), fragment.begin() + at, fragment.begin() + at + std::max(m, 0));
    out.push_back(std::move(s));
    if (m <= 0) break;
  }
  return out;
}

bool Reassembly::Take(const uint8_t* segment, int n) {
  if (n < 1) return false;
  const uint8_t th = segment[0];
  const uint8_t seq = th & Tr_sequence;
  // A first segment starts afresh with whatever sequence it carries, dropping any unfinished
  // fragment.
  if (th & Tr_fir) {
    active_ = true;
    length_ = 0;
  } else if (!active_ || seq != next_) {
    Clear();
    return false;
  }
  // The header octet isn't stored, hence n - 1; a fragment of exactly 2048 octets still fits.
  if (length_ + n - 1 > Max_fragment) {
    Clear();
    return false;
  }
  std::copy(segment + 1, segment + n, buffer_ + length_);
  length_ += n - 1;
  next_ = static_cast<uint8_t>((seq + 1) & Tr_sequence);
  if (!(th & Tr_fin)) return false;
  // The octets and length stay readable until the next Take or Clear, so the fragment must be used
  // before then.
  active_ = false;
  return true;
}

}  // namespace dnp3
