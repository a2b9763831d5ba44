// States of a controller slot (Controller_record::Contr_state) and of an
// upper channel's link (Upper_channel_record::Link_state).
#pragma once
#include <cstdint>

// Shared by both fields.
constexpr uint8_t State_working = 0;
constexpr uint8_t State_failed = 1;
// Failed by the channel: its port did not open, or its thread stopped
// passing and the supervision took it for failed.
constexpr uint8_t State_channel_failed = 251;
constexpr uint8_t State_not_yet_known = 255;
// A field controller's failed exchanges have not yet reached Max_failures.
constexpr uint8_t Contr_state_suspect = 2;

// Contr_state of a controller on the IEC master's IEC-104 client.
constexpr uint8_t Contr_state_no_104_link = 2;
constexpr uint8_t Contr_state_104_opened = 3;
constexpr uint8_t Contr_state_transfer_started = 8;
constexpr uint8_t Contr_state_104_tested = 9;
constexpr uint8_t Contr_state_transfer_from_unknown = 10;  // data transfer started from State_not_yet_known

// Call_request of a channel reached through a dial-up modem: the windows and
// the server link ask for a call or a hang-up, the channel's thread marks
// the call it carries.
constexpr uint8_t Call_request_idle = 0;
constexpr uint8_t Call_request_dial = 1;
constexpr uint8_t Call_request_hang_up = 3;
constexpr uint8_t Call_request_connected = 6;
