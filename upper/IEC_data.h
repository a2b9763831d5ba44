// The ASDU level of the IEC controlled station: commands from the centre
// and the data toward it. Until this unit is built, its routines are
// recording stand-ins whose behaviour tests can set.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

class comm_IEC_retr;

// A received ASDU behind one filler octet that stands for the one-octet
// link address; an answer goes into the thread's Answer_frame.
void Parse_ASDU(comm_IEC_retr& t, const uint8_t* frame, int length);
// Builds the next data frame into the thread's Answer_frame and
// Answer_length, or leaves Answer_length 0 when there is nothing to send.
void Send_data(comm_IEC_retr& t);

// Stand-in behaviour (tests); empty functions record the call only.
using Parse_ASDU_fn = std::function<void(comm_IEC_retr&, const uint8_t*, int)>;
using Send_data_fn = std::function<void(comm_IEC_retr&)>;
void Set_IEC_data_stand_ins(Parse_ASDU_fn parse, Send_data_fn send);
extern std::atomic<int> Parse_ASDU_calls;
extern std::atomic<int> Send_data_calls;
