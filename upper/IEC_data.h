// The ASDU level of the IEC controlled station: the data toward the centre
// (general interrogation, spontaneous changes from the event ring, clock
// messages, end of initialisation) and the commands from it.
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

// True when class 1 data wait for the thread: a general interrogation, a
// due answer, or a routed pending change in the group's part of the ring.
bool Class1_routed_waiting(comm_IEC_retr& t);
// GI_sent of the thread's upper channel to 0 in every object.
void Clear_GI_marks(comm_IEC_retr& t);

// Stand-ins for tests of the link level: once set (even to empty
// functions, which record the call only) they replace the routines above
// until Clear_IEC_data_stand_ins.
using Parse_ASDU_fn = std::function<void(comm_IEC_retr&, const uint8_t*, int)>;
using Send_data_fn = std::function<void(comm_IEC_retr&)>;
void Set_IEC_data_stand_ins(Parse_ASDU_fn parse, Send_data_fn send);
void Clear_IEC_data_stand_ins();
extern std::atomic<int> Parse_ASDU_calls;
extern std::atomic<int> Send_data_calls;
