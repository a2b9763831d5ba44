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
