// Thread start, supervision and stop of the worker threads.
//
// Every worker thread belongs to one entry of a thread table: one table per
// thread class, indexed by channel (1..150), upper channel (1..20) or
// peripheral record. The entry's running mark is 1 from the thread's
// creation until the thread ends. The thread classes themselves live in
// their own units and register here by class name; a class that is not
// registered starts nothing, and its channels stay idle.
//
// Ending: a thread keeps the Thread_mark it was given and drops it as its
// last act (Ended(), or the mark's destructor when the object is freed),
// which clears the running mark and makes the entry forget the thread. The
// main thread reaches a thread only through its entry (Terminate) and never
// through a pointer of its own, so no call can reach a thread that has freed
// itself.
//
// Wake-ups: the entry also holds the wake-up of its running thread (from
// Attach until the thread ends), so that producers reach the thread of a
// channel by its entry; waking an entry whose thread has gone does nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Channel_table.h"
#include "core/Shared.h"
#include "core/Upper_channel_table.h"

class Worker_thread;
class Thread_slot;
class Wake_signal;

// A thread's hold on its table entry. Movable, not copyable.
class Thread_mark {
 public:
  Thread_mark() = default;
  Thread_mark(Thread_mark&& o) noexcept;
  Thread_mark& operator=(Thread_mark&& o) noexcept;
  Thread_mark(const Thread_mark&) = delete;
  Thread_mark& operator=(const Thread_mark&) = delete;
  ~Thread_mark() { Ended(); }

  // Clears the entry's running mark, once; the thread's last act.
  void Ended();
  bool Holds() const { return slot_ != nullptr; }
  uint32_t Generation() const { return generation_; }

 private:
  friend class Thread_slot;
  Thread_mark(Thread_slot* slot, uint32_t generation) : slot_(slot), generation_(generation) {}
  Thread_slot* slot_ = nullptr;
  uint32_t generation_ = 0;
};

// One entry of a thread table.
class Thread_slot {
 public:
  // 1 from the creation of the entry's thread until it ends.
  Shared<uint8_t> Running;

  // Set when the entry's thread ended by an exception; the supervision counts
  // the channel as stopped and clears it. Cleared by a new start.
  Shared<uint8_t> Ended_by_exception;

  bool Is_running() const { return Running != 0; }
  // The entry's running thread is this one.
  bool Holds(const Worker_thread* thread);
  // Marks the entry ended by an exception when its thread is this one, or,
  // with or_unattached, when its thread was begun but is not yet attached
  // (a thread that throws at once can end before Attach records it).
  bool Mark_ended_by_exception(const Worker_thread* thread, bool or_unattached);
  // Tells the entry's thread to leave its loop; nothing when none runs.
  void Terminate();
  // Signals the wake-up of the entry's thread; nothing when none runs.
  void Wake();

  // For Start_all_threads: the running mark is set and a new mark handed out
  // before the thread exists; Attach then records the thread, unless it has
  // already ended. Reset forgets any earlier thread (its mark then no longer
  // touches this entry).
  Thread_mark Begin();
  void Attach(uint32_t generation, Worker_thread* thread);
  void Reset();

 private:
  friend class Thread_mark;
  void End(uint32_t generation);
  std::mutex m_;
  Worker_thread* thread_ = nullptr;
  std::shared_ptr<Wake_signal> wake_;
  uint32_t generation_ = 0;
};

// Requests that the main thread hands to an acquisition thread through its
// table entry, one byte per controller slot 1..32 (0 unused); the thread
// clears each when it has acted. They live in the entry, not in the thread
// object, so the main thread never writes into a thread that may have ended;
// they are cleared when the entry's thread is created.
struct IEC_acq_slot : Thread_slot {
  Shared<uint8_t> New_GPRS_connection;
  Shared<int32_t> Value;
  Shared<uint8_t> GI_pending[Controller_slots + 1];
  Shared<uint8_t> Clock_once[Controller_slots + 1];
};
struct MODB_acq_slot : Thread_slot {
  Shared<int32_t> Value;
};
struct Meter_acq_slot : Thread_slot {
  Shared<int32_t> Value;
  Shared<uint8_t> GI_pending[Controller_slots + 1];
};
struct IEC_retr_slot : Thread_slot {
  Shared<int16_t> Connection_index{-1};  // IEC-104 connection, -1 none
  Shared<uint8_t> Connected;
  Shared<int32_t> Socket_handle;
};

extern IEC_acq_slot IEC_acq_threads[Channel_count + 1];
extern Thread_slot RLV_acq_threads[Channel_count + 1];
extern Thread_slot COUR_acq_threads[Channel_count + 1];
extern Thread_slot DNP_acq_threads[Channel_count + 1];
extern MODB_acq_slot MODB_acq_threads[Channel_count + 1];
extern Thread_slot OPC_acq_threads[Channel_count + 1];
extern Meter_acq_slot Meter_acq_threads[Channel_count + 1];
extern IEC_retr_slot IEC_retr_threads[Upper_channel_count + 1];
extern Thread_slot RLV_retr_threads[Upper_channel_count + 1];
extern Thread_slot D_Out_thread;    // record 1 of Dial_out_table
extern Thread_slot MBoard_thread;   // record 1 of Board_table
extern Thread_slot Board_N_thread;  // record 2 of Board_table

// Wakes the controlled-station thread of upper channel u (1..20; any other
// number does nothing): bytes or a connection for it, a tick, a role change.
void Wake_IEC_retr(int u);
// Wakes the controlled-station threads that read the event ring through
// group record g (the record itself and its group's members).
void Wake_IEC_retr_group(int g);
void Wake_all_IEC_retr();

// An IEC acquisition thread of a channel (1..Channel_count) that holds its
// device back until the centres have taken its unsent changes marks itself
// waiting; a controlled station that moves its read position on wakes the
// marked ones.
void Mark_waiting_for_centres(int channel, bool waiting);
void Wake_writers_waiting_for_centres();

// An idle IEC acquisition thread of a channel sleeps on its connection and
// its wake-up: it marks itself waiting, and the one-second tick wakes the
// marked ones, since their link timers run on its seconds.
void Mark_waiting_for_tick(int channel, bool waiting);
void Wake_threads_waiting_for_tick();
bool Waiting_for_tick(int channel);
// Wakes the thread that serves a channel of Channel_table (a command or a
// request for it); nothing for any other record or when none runs.
void Wake_channel_thread(const Channel_record& channel);

// Set by Stop_all_threads, cleared by Start_all_threads.
extern Shared<uint8_t> Threads_stopping;

// Creates and starts the thread of a class for a record (channel, upper
// channel or peripheral record) with the class's argument (the dial-up flag
// of comm_IEC_acq, else 0). The entry's running mark is already set; the
// thread takes `mark` and drops it as its last act. Returns the thread, or
// nullptr when none was started (the mark, dropped, clears the entry).
using Thread_starter = std::function<Worker_thread*(int record, int arg, Thread_mark mark)>;

// Units of thread classes register their class before start-up.
void Register_thread_class(const std::string& class_name, Thread_starter starter);
// Forgets every registered class (tests).
void Unregister_thread_classes();

// The thread class that serves a channel's Protocol_code, with its argument;
// nullptr for a code that gets no channel thread.
const char* Channel_thread_class(const Channel_record& channel, int* arg);
// The thread table entry of a channel's class; nullptr for no thread.
Thread_slot* Channel_thread_slot(int channel);

// Creates all threads from the loaded tables: main thread, while no worker
// thread runs.
void Start_all_threads();
// Tells every running worker thread to terminate; does not wait.
void Stop_all_threads();
// Every in-use upper channel and channel has its thread running.
bool All_threads_running();
// Any running mark of any table is set.
bool Any_thread_running();

// The once-a-minute liveness check of every running thread: logs and marks
// failed what has not passed since the last check, and sets every liveness
// flag again. True when the computer is to be restarted for it
// (port_failure_causes_restart).
bool Check_thread_liveness();

// Clears every entry of every table (tests; the start-up's tables begin
// clear).
void Reset_thread_tables();
