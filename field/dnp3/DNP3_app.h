// The DNP3 transport and application layers (IEEE 1815) as pure routines:
// the transport segments of a fragment and their reassembly, the request
// fragments the master sends, and the walk over the object headers of a
// response, which fills the header table the channel thread stores from.
#pragma once
#include <cstdint>
#include <vector>

namespace dnp3 {

// Transport header.
constexpr uint8_t Tr_fin = 0x80;
constexpr uint8_t Tr_fir = 0x40;
constexpr uint8_t Tr_sequence = 0x3F;
constexpr int Segment_data = 249;
constexpr int Max_fragment = 2048;

// Application control octet.
constexpr uint8_t Ac_fir = 0x80;
constexpr uint8_t Ac_fin = 0x40;
constexpr uint8_t Ac_con = 0x20;
constexpr uint8_t Ac_uns = 0x10;
constexpr uint8_t Ac_sequence = 0x0F;

// Application function codes.
constexpr uint8_t Fc_confirm = 0;
constexpr uint8_t Fc_read = 1;
constexpr uint8_t Fc_write = 2;
constexpr uint8_t Fc_select = 3;
constexpr uint8_t Fc_operate = 4;
constexpr uint8_t Fc_direct_operate = 5;
constexpr uint8_t Fc_response = 129;
constexpr uint8_t Fc_unsolicited = 130;

// IIN1 octet: the outstation restarted (set until the master clears it by
// writing g80v1 index 7), and it asks for the time.
constexpr uint8_t Iin1_device_restart = 0x80;
constexpr uint8_t Iin1_need_time = 0x10;
constexpr uint8_t Iin_restart_index = 7;  // IIN1.7 as a g80 point

// IIN2 octet: the outstation could not do what was asked.
constexpr uint8_t Iin2_not_supported = 0x01;
constexpr uint8_t Iin2_object_unknown = 0x02;
constexpr uint8_t Iin2_parameter_error = 0x04;

// Object types as group x 256 + variation.
constexpr uint16_t Type(uint8_t group, uint8_t variation) { return static_cast<uint16_t>(group << 8 | variation); }
constexpr uint16_t G1v1 = Type(1, 1), G1v2 = Type(1, 2);
constexpr uint16_t G20v1 = Type(20, 1), G20v2 = Type(20, 2), G20v5 = Type(20, 5), G20v6 = Type(20, 6);
constexpr uint16_t G30v1 = Type(30, 1), G30v2 = Type(30, 2), G30v3 = Type(30, 3), G30v4 = Type(30, 4);
constexpr uint16_t G40v1 = Type(40, 1), G40v2 = Type(40, 2), G41v1 = Type(41, 1), G41v2 = Type(41, 2);
constexpr uint16_t G12v1 = Type(12, 1);
constexpr uint16_t G80v1 = Type(80, 1);
// The 16-octet analog records of devices of that convention.
constexpr int Record_octets = 16;
// The flag octet of static objects: the point is online.
constexpr uint8_t Flag_online = 0x01;

// The octets of one object of a type; 0 for a type of no fixed size (or
// unknown), -1 for packed single bits, -2 for packed double bits.
int Object_size(uint16_t type);

// One entry of the header table: the points of one header (or, for a
// header with index prefixes, one object). For packed bits `count` is the
// number of points and the octets are ceil(count / 8).
struct Header_entry {
  uint16_t type = 0;
  uint16_t size = 0;         // octets of one object (1 for packed bits)
  uint16_t first_index = 0;  // point index of the first object
  int16_t count = 0;
  uint16_t offset = 0;       // of the first object's octets, from the fragment's start
};
constexpr int Max_headers = 32;

struct Walk_options {
  // g30v4 objects are 16-octet records.
  bool records_16 = false;
};

// Walks the object headers of a response fragment (f, n octets, starting
// with the application control octet): up to 32 entries into `table`
// (entries 1..count); a header of an unknown object or qualifier, or one
// whose objects run past the fragment, ends the walk. Returns the entries.
int Walk_headers(const uint8_t* f, int n, Header_entry (&table)[Max_headers + 1], const Walk_options& options);

// The control relay output block.
struct Crob {
  uint8_t code = 0;
  uint8_t count = 1;
  uint32_t on_ms = 1000;
  uint32_t off_ms = 1000;
  uint8_t status = 0;
};
constexpr uint8_t Crob_pulse_on = 0x01;
constexpr uint8_t Crob_pulse_off = 0x02;

// Request fragments (application control FIR | FIN and the sequence).
std::vector<uint8_t> Read_class_0(uint8_t sequence);
// A range of one type: qualifier 0x00 when both indexes fit one octet,
// else 0x01.
std::vector<uint8_t> Read_range(uint8_t sequence, uint16_t type, uint16_t first, uint16_t count);
std::vector<uint8_t> Write_range_16(uint8_t sequence, uint16_t type, uint16_t first, const int16_t* values, int n);
// One g12v1 at the index, qualifier 0x28.
std::vector<uint8_t> Control(uint8_t sequence, uint8_t function, uint16_t index, const Crob& crob);
std::vector<uint8_t> Confirm(uint8_t sequence, bool unsolicited);
// WRITE of g80v1, qualifier 0x00, index 7 to 7, the bit 0: clears IIN1.7.
std::vector<uint8_t> Clear_restart(uint8_t sequence);

// The transport segments of a fragment: each with its header, at most 249
// octets of the fragment. `sequence` is the next segment's number and moves
// on.
std::vector<std::vector<uint8_t>> Segments(const std::vector<uint8_t>& fragment, uint8_t& sequence);

// Reassembles fragments from the transport segments of one station.
class Reassembly {
 public:
  // Takes one segment (link user data); true when it completes a fragment,
  // which is then in Fragment(). A segment out of sequence, or one that
  // would make the fragment longer than 2048 octets, drops the fragment.
  bool Take(const uint8_t* segment, int n);
  const uint8_t* Fragment() const { return buffer_; }
  int Length() const { return length_; }
  void Clear() { active_ = false; length_ = 0; }

 private:
  uint8_t buffer_[Max_fragment] = {};
  int length_ = 0;
  bool active_ = false;
  uint8_t next_ = 0;
};

}  // namespace dnp3
