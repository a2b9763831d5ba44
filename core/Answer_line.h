// A line whose answers name no request: Modbus RTU frames over TCP, FT1.2
// over TCP or GPRS, a serial line behind a gateway or a terminal server. The
// device answers its requests in order, one at a time, and nothing in an
// answer says which request it answers, so whose answer a frame is follows
// from when it came and what came before it. This is the one place that
// rule is written; a protocol hands it its frames and stores only what it
// takes.
//
// How a protocol uses it:
//   1. Make one Answer_line per channel over a Line_port (Tcp_line_port for
//      a Tcp_client), with the channel's number and an Answer_frames: how
//      long the frame is that begins with some octets (the protocol's own
//      length rule: 0 while more are needed to tell, -1 when no frame
//      begins so) and whether a whole frame's check sequence holds.
//   2. For each request call Exchange() with the controller slot, the
//      request's octets, the time-out, the longest answer expected and the
//      line's speed behind the gateway where the channel table gives it,
//      and a judge that says of a whole, intact frame whether it is this
//      request's answer (Ours), its own answer that names its request (an
//      echo of a write: Ours_named), the device's refusal of it (Refusal),
//      or not its answer (Other, with the slot of the controller it comes
//      from).
//   3. Store values only for Taken. Held means an answer came while the line
//      was not known to be in step: nothing is stored and it is no failure
//      of the device; the next exchange shows whether it is back in step.
//      Silent and Failed are failed exchanges; Ended and Cut: the caller
//      closes the connection (Cut: a peer kept sending through the bound).
//   4. Call Forget() on a new connection: what was owed and learned belongs
//      to the one before.
//
// The rules:
//   Send: what waits on the line before a request goes out came when no
//     answer was owed: it is read off unread, counted as a late answer of
//     the controller it comes from (or of the one asked last), and the line
//     is out of step.
//   The wait for the first octet: the time-out, or for a controller that has
//     shown it answers later than that, its learned lateness and a time-out
//     more (at most Lateness_bound_factor time-outs).
//   The frame read: every octet within a time-out of the one before, the
//     whole exchange within Drain_bound_ms(time-out) of the first octet's
//     wait, or where the line's speed is known, within two transfer times
//     of the longest answer and a time-out when that is longer (261 octets
//     at 300 baud take 9.6 s).
//   Out of step, seen within one exchange: a frame when none is owed (on
//     the line before the send), two answers to one request, an answer
//     sooner than half the controller's turn-around (once that stands
//     above the scheduling of the threads, Too_soon_from_ms), a frame of
//     the same controller that is not this request's answer, or a frame
//     repeating octet for octet a recent answer to another request with a
//     frame behind it. Such an exchange stores nothing (Held); the line is
//     watched until it falls quiet and the next exchange that is clean
//     puts it back in step.
//   Clean: one answer, in its time, with the line quiet behind it for a
//     tenth of the controller's turn-around (a gateway's copy comes right
//     behind the frame it copies) and at the least until a tenth past the
//     turn-around from the send (a copy that lands inside a request comes
//     before the real answer, which then follows it); for two turn-arounds
//     and a margin when it repeats a kept answer other than this
//     request's last, or
//     came well sooner than the turn-around (Early_in / Early_of of it: a
//     copy, or an answer to a request before that was still on its way);
//     or for a time-out while the line is not known in step (after a drop,
//     a failed exchange, a new connection, a silent exchange of that
//     controller).
//   The drain: after a frame that is not an answer (a bad check sequence,
//     a length no frame has), what comes is read off until the line has
//     been quiet for a time-out, at most Drain_bound_ms and Keeps_sending_octets
//     octets; past those the connection is given up (Cut), as it is when
//     Busy_frames whole frames or more came in one exchange and the line
//     did not fall quiet behind them within the exchange's bound.
//   What is owed: a silent exchange leaves its request owed by its
//     controller (at most Owed_kept of them, each for at most
//     Lateness_bound_factor time-outs; once it has been silent that many
//     times in a row it is off, not late, and a silence owes nothing past
//     its own time-out). A frame of that controller that
//     comes while one is owed answers the oldest, unless it comes in the
//     controller's own exchange within its known turn-around, from half of
//     it to Late_turnarounds turn-arounds and a margin (a lost request or
//     answer: the device answers the one asked now, and owes nothing
//     more), or, the turn-around not yet known, while one request alone is
//     owed and no lateness shown. Then, where there is room before a device
//     that late would answer the request behind the owed one, the next
//     exchange tells: its answer, as soon as this one came, confirms both
//     as their own requests' (Unconfirmed); meanwhile this request stays
//     owed, and its answer is stored only where it repeats the owed
//     request (either's answer carries the same values), else held. Where
//     there is no room, the exchange is watched behind it as long as the
//     owed one's answer would have taken. A second answer in the watch
//     shows the first the owed one's. Otherwise it is
//     dropped as late and its lateness learned (handed first to the
//     request's late_answer). Nothing more is sent to a controller that
//     has shown lateness while it still owes (it works through its
//     requests in order: a new one would only queue behind them), nor to
//     one silent twice in a row with no lateness shown (off or late: each
//     of its turns waits a time-out for what it owes, until that can no
//     longer come). A command waits for what is owed at most its own
//     time-out; still owed by a controller that is late or silent twice,
//     it goes unsent (Silent: a command queued behind a late answer would
//     be carried out after its failure was reported); owed by one that
//     showed neither, it goes once that wait is over (most likely a poll
//     was lost, but a device late for the first time may still work on
//     it), and its own answer is known by the request it names. A silent
//     exchange of
//     a controller that showed no lateness costs its time-out and nothing
//     more: a unit switched off beside live ones costs the line one
//     time-out a round.
//   What is learned, each controller on its own: its turn-around, from
//     when the first octets of answers in clean exchanges came, moving an eighth of the way to each new figure;
//     its lateness (Controller_lateness), from answers later than the
//     time-out, which decays to half with each answer in time and is
//     forgotten below half a time-out.
//
// Log lines ("cs_log.txt", channel and the controller's Kontr):
//   "Late answer dropped, channel & controller :" (a frame that pays what
//    its controller owes, or a second answer to one request)
//   "Frame dropped, not an answer to this request, channel & controller :"
//    (garbage, a bad check sequence, a wrong function or length, a frame
//    of a controller that owes nothing)
//   "Line did not fall quiet, connection closed, channel & controller :"
//   "Device answers N ms after its request, later than the time-out of M ms,
//    channel & controller :" (once per controller and connection)
//   "Controller does not answer, channel & controller :" (once, at the second
//    silent exchange in a row)
//   "Controller answers again, channel & controller :" (once, at its next
//    answer)
//
// Threads: the channel's thread alone.
#pragma once
#include <cstdint>
#include <functional>

#include "core/Channel_table.h"
#include "core/Device_marks.h"

class Tcp_client;

// Where the line's octets come and go.
class Line_port {
 public:
  virtual ~Line_port() = default;
  // Sends all of the n octets; false when the line failed.
  virtual bool Send(const uint8_t* data, int n) = 0;
  // Up to max octets within wait_ms: the count; 0 when none came in time (or
  // the owner is told to stop); -1 when the line has ended.
  virtual int Read_some(uint8_t* buffer, int max, int wait_ms) = 0;
  // Whether the owner goes on; a wait is cut into slices that ask it.
  virtual bool Going_on() { return true; }
};

// A Tcp_client as a Line_port: waits in slices of Slice_ms, each asking
// go_on (an end request ends the wait), and telling alive that the thread
// still works.
class Tcp_line_port : public Line_port {
 public:
  static constexpr int Slice_ms = 100;
  Tcp_line_port(Tcp_client& socket, std::function<bool()> go_on, std::function<void()> alive = nullptr)
      : s_(socket), go_on_(std::move(go_on)), alive_(std::move(alive)) {}
  bool Send(const uint8_t* data, int n) override;
  int Read_some(uint8_t* buffer, int max, int wait_ms) override;
  bool Going_on() override { return !go_on_ || go_on_(); }

 private:
  Tcp_client& s_;
  std::function<bool()> go_on_;
  std::function<void()> alive_;
};

// A peer that keeps sending is left after this many octets read off: eight
// of the longest frames any protocol on these lines has (261 octets of
// FT1.2, 256 of Modbus RTU), for every line kind and every drain.
constexpr int Keeps_sending_octets = 8 * 256;

// What a drain found: octets read and dropped, whether the line ended, and
// whether it was cut (octets kept coming past the bound).
struct Line_drain {
  int dropped = 0;
  bool ended = false;
  bool cut = false;
};
// Reads and drops what comes until nothing has come for quiet_ms; ends at
// Drain_bound_ms(quiet_ms) or max_octets in all (cut), or when the line ends
// or its owner stops. The line's own drain, for any protocol that has no
// answer line of its own.
Line_drain Drain_line(Line_port& port, int quiet_ms, int max_octets = Keeps_sending_octets);

struct Answer_frames {
  // The length of the frame whose first n octets stand at b; 0 when more
  // are needed to tell; -1 when no frame begins like this.
  std::function<int(const uint8_t* b, int n)> length;
  // Whether a whole frame of n octets is intact (its check sequence holds).
  std::function<bool(const uint8_t* b, int n)> intact;
  // Octets every answer has at least: read in one go before its length is
  // asked.
  int head = 1;
};

// What each controller of a channel has shown of lateness, for every line
// that waits for a late device instead of asking it again: the answer line,
// and Modbus TCP, whose answers name their transactions but whose device
// works through every request it was sent. An answer later than the
// time-out is learned, a quarter of the way to each new figure and at most
// Bound_factor time-outs, and said once with its figure:
//   "Device answers N ms after its request, later than the time-out of M ms,
//    channel & controller :"
// each answer in time halves it, and below half a time-out it is forgotten.
class Controller_lateness {
 public:
  static constexpr int Bound_factor = 10;
  explicit Controller_lateness(int channel) : channel_(channel) {}
  // An answer of slot's came took_ms after its request.
  void Answered(int slot, int64_t took_ms, int timeout);
  // An answer of slot's, dropped as late, came took_ms after its request:
  // only what it shows of lateness is learned.
  void Learn(int slot, int64_t took_ms, int timeout);
  int Ms(int slot) const { return Valid(slot) ? ms_[slot] : 0; }
  // How long the first octet of slot's answer is waited for: the time-out,
  // or its lateness and a time-out more, within the bound.
  int First_wait_ms(int slot, int timeout) const;
  // A new connection: nothing learned, nothing said.
  void Forget();

 private:
  static bool Valid(int slot) { return slot >= 1 && slot <= Controller_slots; }
  int channel_;
  int32_t ms_[Controller_slots + 1] = {};
  bool said_[Controller_slots + 1] = {};
};

enum class Frame_whose : uint8_t { Ours, Ours_named, Refusal, Other };
// Of a whole, intact frame: whose it is; for Other the slot it comes from
// into other_slot (0 when no controller of the channel has it).
using Frame_judge = std::function<Frame_whose(const uint8_t* frame, int n, int& other_slot)>;

struct Answer_request {
  int slot = 0;                     // the controller asked, 1..Controller_slots
  const uint8_t* frame = nullptr;   // the whole request, check sequence included
  int length = 0;
  int timeout_ms = 0;
  int answer_octets = 0;  // the longest answer expected
  int baud = 0;           // the line's speed behind the gateway, 0 not known
  // A request that must never be carried out after its result is given (a
  // command): it waits for what its controller still owes, so that it does
  // not queue behind requests the device works through.
  bool must_not_queue = false;
  // A write that does no harm carried out late and harm left undone (the
  // reset of a pulse): sent to a controller in doubt too, never held back.
  bool harmless_late = false;
  // A frame of this controller that answers a request it owes (one that
  // went silent, sent again or not), handed over with that request's first
  // octets (up to 8) before it is dropped as late: a protocol whose
  // repeated request is answered from the device's repeat buffer takes the
  // first such answer of a request it still has unanswered. Null: dropped.
  std::function<void(const uint8_t* request, int request_length, const uint8_t* frame, int n)> late_answer;
};

enum class Exchange_result : uint8_t {
  Taken,    // the request's answer, the line in step: store it
  Refused,  // the device refused the request (a whole frame, in step)
  Held,     // an answer came, the line not known in step: nothing stored
  Silent,   // nothing within the wait
  Failed,   // what came was no answer; the line was drained
  Ended,    // the line ended: the caller closes it
  Cut,      // a peer kept sending through the bound: the caller closes it
};

struct Exchange_outcome {
  Exchange_result result = Exchange_result::Silent;
  int length = 0;  // octets of the answer (Taken, Refused, Held), or read (Failed)
};

class Answer_line {
 public:
  static constexpr int Too_soon_divisor = 2;
  static constexpr int Too_soon_from_ms = 20;
  static constexpr int Late_turnarounds = 4;
  static constexpr int Busy_frames = 3;
  static constexpr int Trailing_watch_divisor = 10;
  // Sooner than Early_in / Early_of of the turn-around: watched behind as a
  // possible copy is.
  static constexpr int Early_in = 3;
  static constexpr int Early_of = 4;
  static constexpr int Copy_window_turnarounds = 2;
  static constexpr int Copy_window_margin_ms = 50;
  static constexpr int Lateness_bound_factor = Controller_lateness::Bound_factor;
  static constexpr int Owed_kept = 16;
  static constexpr int Silent_runs_to_log = 2;
  static constexpr int Frame_max = 300;
  // Answers kept to tell a copy by: a gateway's copy may come out of its
  // buffer as late as anything owed is still waited for (Lateness_bound_
  // factor time-outs), dozens of exchanges on; kept as a digest, so that
  // the line keeps that many without their octets.
  static constexpr int Answers_kept = 256;

  Answer_line(Line_port& port, int channel, Answer_frames frames);

  // One request and its answer into answer (Frame_max octets).
  Exchange_outcome Exchange(const Answer_request& r, const Frame_judge& judge, uint8_t* answer);
  // After a failed exchange the caller's own way (a refused write): the
  // line is read off until quiet. False when the line ended or was cut.
  bool Drain(int slot, int quiet_ms, bool* cut = nullptr);
  // A new connection: nothing owed, nothing learned, not known in step.
  void Forget();
  // Before what waits on the line is thrown away (a serial port's purge):
  // it is read off as before a send, paying what is owed and learning its
  // lateness, and the line is out of step. sent: the frame just written;
  // what waits beginning with it is the line's echo of it, no answer.
  void Read_off_waiting(int timeout_ms, const uint8_t* sent = nullptr, int sent_length = 0);
  // Out of step for a reason of the caller's.
  void Mark_out_of_step() { in_step_ = false; }

  // What the tests and the windows read.
  bool In_step() const { return in_step_; }
  int Turnaround_ms(int slot) const { return Valid(slot) ? ctl_[slot].turnaround_ms : -1; }
  int Lateness_ms(int slot) const { return lateness_.Ms(slot); }
  int Owed(int slot) const;
  bool Not_answering(int slot) const { return answering_.Silent_said(slot); }

  // The bound of one exchange from the send: the first octet's wait and the
  // read of the frame, which follows the line's speed where it is known.
  static int Frame_bound_ms(int timeout_ms, int answer_octets, int baud);
  // The speed of the line behind the gateway as the channel table gives
  // it, 0 when it gives none. Baud_index 1 is what an empty KIIRUS reads as
  // (110 baud, a rate no gateway's line is set to): it says nothing, and
  // the read keeps the bound of a line whose speed is not known.
  static int Line_baud(uint8_t baud_index);

 private:
  struct Owed_request {
    int64_t sent_at = 0;
    int64_t until = 0;
    uint8_t request[8] = {};
    int request_length = 0;
  };
  // An answer that came in the controller's own exchange while one request
  // was owed and its turn-around was not known: its own, or the owed one's
  // from a device late by about a time-out. The next exchange tells: an
  // answer as soon as that one (from half of it to Copy_window_turnarounds
  // of it and a margin), and before a device that late would answer the
  // request behind the owed one, is that exchange's own, and the device
  // answers on time.
  struct Unconfirmed {
    int32_t took_ms = -1;  // how soon the answer came; -1 none to confirm
    int64_t late_next_at = 0;  // when a device that late answers the next request
  };
  struct Controller_line {
    int32_t turnaround_ms = -1;
    Owed_request owed[Owed_kept] = {};
    int silent_run = 0;
    bool doubt = false;  // its next answer is confirmed by a quiet line behind it
    Unconfirmed unconfirmed;
  };
  struct Kept_answer {
    uint8_t request[8] = {};
    int request_length = 0;
    uint64_t digest = 0;
    int length = 0;
    int64_t at = 0;
  };
  static bool Valid(int slot) { return slot >= 1 && slot <= Controller_slots; }
  // Reads one frame into buf: >0 its length, 0 nothing within first_wait,
  // -1 not a frame (unknown head, bad check, cut short), -2 ended, -3 the
  // bound reached with octets still coming.
  // first_at: when its first octets came.
  int Read_frame(uint8_t* buf, int first_wait, int gap_wait, int64_t deadline, int* octets,
                 int64_t* first_at = nullptr);
  // Reads off what already waits, without a wait: the octets, less the
  // echo of sent that begins them.
  int Drop_waiting(int slot, int timeout, const uint8_t* sent = nullptr, int sent_length = 0);
  // A frame of slot's read off: counted, and logged as the late answer it
  // is (late) or as no answer to the request waited for.
  void Note_dropped(int slot, bool late) const;
  // Drain, the octets read off noted as a late answer where note_late.
  bool Drain_off(int slot, int quiet_ms, bool* cut, bool note_late);
  // A frame of slot came: it answers the oldest request slot owes, if any.
  // The frame that pays it, when read whole, goes to r's late_answer.
  bool Pay_owed(int slot, int64_t at, int timeout, const Answer_request* r = nullptr, const uint8_t* frame = nullptr,
                int n = 0);
  void Owe(const Answer_request& r, int64_t sent_at, int timeout);
  void Answered(int slot, int64_t took_ms, int timeout, bool clean);
  // The three phases of an exchange. The wait for what r's controller
  // owes before it is sent more (false: the exchange ends there, out
  // says how); the send, with what waits on the line read off before it
  // (dropped); the read of the answer from sent_at.
  bool Await_owed(const Answer_request& r, const Frame_judge& judge, Exchange_outcome& out);
  bool Send_request(const Answer_request& r, bool& dropped, Exchange_outcome& out);
  Exchange_outcome Read_answer(const Answer_request& r, const Frame_judge& judge, uint8_t* answer, int64_t sent_at,
                               bool dropped);
  // A silent exchange of slot's: counted, and said at the second in a row.
  void Silent_again(int slot);
  // Silent twice in a row, no lateness shown, still owing: off or late.
  bool Unsure_whether_late(const Answer_request& r) const;
  int64_t Oldest_owed_at(int slot) const;
  // A frame of slot's in its own exchange, since_send after the send, while
  // it owes: whether it is the oldest owed request's answer.
  bool Answers_owed_first(int slot, int64_t since_send) const;
  bool Repeats_other_answer(const uint8_t* frame, int n, const Answer_request& r, int64_t at, int timeout) const;
  // keyed: the answer is r's own; else it answers no request known, and
  // anything repeating it is watched as a copy.
  void Keep(const uint8_t* frame, int n, const Answer_request& r, int64_t at, bool keyed = true);
  // Whether r's octets are those of the one request slot owes (a repeat):
  // any answer to either carries the same values.
  bool Repeats_owed(const Answer_request& r) const;
  // Whether an answer first seen at first_at, since_send after its request,
  // confirms u (see Unconfirmed).
  static bool Confirms(const Unconfirmed& u, int64_t since_send, int64_t first_at);
  void Log(const char* text, int slot) const;

  Line_port& port_;
  int channel_;
  Answer_frames frames_;
  bool in_step_ = false;
  int last_slot_ = 0;
  Controller_line ctl_[Controller_slots + 1];
  Controller_lateness lateness_;
  Answering_log answering_;
  Kept_answer kept_[Answers_kept];
  int kept_next_ = 0;
};
