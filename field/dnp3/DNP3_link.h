// The DNP3 data link layer (IEEE 1815): frames of 05 64 LEN CTRL DEST SRC
// with the header's CRC, then the user data in blocks of up to 16 octets,
// each followed by its CRC (CRC-16/DNP; addresses and CRCs low octet first).
// Pure routines over octets, so the frame reader can be fuzzed without a
// line.
#pragma once
#include <cstdint>
#include <vector>

namespace dnp3 {

constexpr uint8_t Start_1 = 0x05;
constexpr uint8_t Start_2 = 0x64;
constexpr int Header_octets = 10;          // start, LEN, CTRL, DEST, SRC, CRC
constexpr int Max_user_data = 250;         // LEN 255 less CTRL, DEST and SRC
constexpr int Max_frame_octets = 292;      // 10 + 250 + 16 block CRCs

// Control octet.
constexpr uint8_t Ctrl_dir = 0x80;  // sent by the master
constexpr uint8_t Ctrl_prm = 0x40;  // from the primary station
constexpr uint8_t Ctrl_fcb = 0x20;  // frame count bit (primary)
constexpr uint8_t Ctrl_fcv = 0x10;  // frame count valid (primary)
constexpr uint8_t Ctrl_dfc = 0x10;  // data flow control (secondary)
constexpr uint8_t Ctrl_function = 0x0F;

// Function codes from the primary station.
constexpr uint8_t Pri_reset_link_states = 0;
constexpr uint8_t Pri_test_link_states = 2;
constexpr uint8_t Pri_confirmed_user_data = 3;
constexpr uint8_t Pri_unconfirmed_user_data = 4;
constexpr uint8_t Pri_request_link_status = 9;
// Function codes from the secondary station.
constexpr uint8_t Sec_ack = 0;
constexpr uint8_t Sec_nack = 1;
constexpr uint8_t Sec_link_status = 11;
constexpr uint8_t Sec_not_supported = 15;

uint16_t Crc(const uint8_t* data, int n);

// A whole frame: control, destination and source, and user data of at most
// 250 octets (more is cut).
std::vector<uint8_t> Frame(uint8_t control, uint16_t destination, uint16_t source, const uint8_t* data, int n);

struct Link_frame {
  uint8_t control = 0;
  uint16_t destination = 0;
  uint16_t source = 0;
  int length = 0;  // user data octets
  uint8_t data[Max_user_data] = {};
};

// How many octets the frame whose 10-octet header is at b takes in all;
// 0 when b holds no valid header (start octets, LEN of 5 or more, CRC).
int Frame_octets(const uint8_t* header);

enum class Parse { Whole, Short, Bad };
// Reads one frame from the n octets at b (which must begin with the start
// octets): Whole with used set to its octets, Short when more octets are
// needed, Bad when a CRC or the length is wrong (used then 1: one octet is
// given up to find the next start).
Parse Read_frame(const uint8_t* b, int n, Link_frame& out, int& used);

}  // namespace dnp3
