// The ASDU level of the IEC controlled station: the data toward the centre
// (general interrogation, spontaneous changes from the event ring, clock
// messages, end of initialisation) and the commands from it.
#pragma once
#include <atomic>
#include <cstdint>

class comm_IEC_retr;

// A received ASDU behind the thread's Link_octets link-address octets (in
// IEC-104 mode one filler octet); answers are queued for Send_data.
void Parse_ASDU(comm_IEC_retr& t, const uint8_t* frame, int length);
// Builds the next data frame into the thread's Answer_frame and
// Answer_length, or leaves Answer_length 0 when there is nothing to send.
void Send_data(comm_IEC_retr& t);

// True when class 1 data wait for the thread: a general interrogation, a
// due answer, or a routed pending change in the group's part of the ring.
bool Class1_routed_waiting(comm_IEC_retr& t);
// The answer to a class 1 request of the serial link: true when Send_data
// is to build it (the group's ring read position is behind, an
// interrogation runs or an answer is due).
bool Class1_waiting(comm_IEC_retr& t);
// When every working controller has ended its general interrogation and the
// upper channel has not had it yet: builds the end-of-initialisation ASDU
// into the Answer_frame, marks it sent and returns true.
bool Send_end_of_init_if_due(comm_IEC_retr& t);
// GI_sent of the thread's upper channel to 0 in every object.
void Clear_GI_marks(comm_IEC_retr& t);
// The thread forgets its command in hand without answering (its connection
// is gone); a request no channel thread has taken yet is withdrawn, so that
// it is not carried out for a centre that is no longer there.
void Drop_command_in_hand(comm_IEC_retr& t);

// The ASDU level as a comm_IEC_retr thread reaches it: the routines above,
// unless a test of the link level gives the thread a layer of its own. The
// thread holds it from its construction, so a frame finds it without a lock.
class Iec_data_layer {
 public:
  virtual ~Iec_data_layer() = default;
  virtual void Parse(comm_IEC_retr& t, const uint8_t* frame, int length) = 0;
  virtual void Send(comm_IEC_retr& t) = 0;
};
// Parse_ASDU and Send_data.
Iec_data_layer& Real_iec_data_layer();
// Every ASDU and every data request handed to a thread's layer.
extern std::atomic<int> Parse_ASDU_calls;
extern std::atomic<int> Send_data_calls;
