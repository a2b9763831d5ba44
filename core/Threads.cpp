/*
 * Starts, wakes, supervises and stops the worker threads through their table entries.
 * Start_all_threads settles which channels run, then Start_into takes each thread through Begin,
 * its registered starter and Attach; the thread's own mark later ends the entry. The entry's lock
 * orders these steps against Terminate and Wake, and a generation number keeps the late mark of an
 * earlier thread from touching its successor. Check_thread_liveness sets a flag in the records and
 * takes one still set at its next run for a stopped thread, so its calls must lie further apart
 * than a thread's passes.
 */
#include "core/Threads.h"

#include <atomic>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "core/Main_window.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"
#include "core/Shutdown.h"
#include "core/Link_services.h"
#include "core/State_codes.h"
#include "core/Ticks.h"
#include "platform/Wake_signal.h"
#include "platform/Worker_thread.h"

IEC_acq_slot IEC_acq_threads[Channel_count + 1];
Thread_slot RLV_acq_threads[Channel_count + 1];
Thread_slot COUR_acq_threads[Channel_count + 1];
Thread_slot DNP_acq_threads[Channel_count + 1];
MODB_acq_slot MODB_acq_threads[Channel_count + 1];
Thread_slot OPC_acq_threads[Channel_count + 1];
Meter_acq_slot Meter_acq_threads[Channel_count + 1];
IEC_retr_slot IEC_retr_threads[Upper_channel_count + 1];
Thread_slot RLV_retr_threads[Upper_channel_count + 1];
Thread_slot D_Out_thread;
Thread_slot MBoard_thread;
Thread_slot Board_N_thread;

Shared<uint8_t> Threads_stopping;

// ---------------------------------------------------------------- marks

Thread_mark::Thread_mark(Thread_mark&& o) noexcept
    : slot_(std::exchange(o.slot_, nullptr)), generation_(o.generation_) {}

Thread_mark& Thread_mark::operator=(Thread_mark&& o) noexcept {
  if (this != &o) {
    Ended();
    slot_ = std::exchange(o.slot_, nullptr);
    generation_ = o.generation_;
  }
  return *this;
}

// Emptying slot_ before End makes a second call do nothing, so an explicit Ended() followed by the
// destructor ends the entry once.
void Thread_mark::Ended() {
  if (Thread_slot* s = std::exchange(slot_, nullptr)) s->End(generation_);
}

Thread_mark Thread_slot::Begin() {
  std::lock_guard<std::mutex> l(m_);
  Ended_by_exception = 0;
  // The new number disowns the mark of an earlier thread: if that mark carries 4 and this start
  // makes 5, its End(4) returns at once and Running stays 1 for the new thread.
  ++generation_;
  thread_ = nullptr;
  wake_.reset();
  Running = 1;
  return Thread_mark(this, generation_);
}

void Thread_slot::Attach(uint32_t generation, Worker_thread* thread) {
  std::lock_guard<std::mutex> l(m_);
  if (generation != generation_) return;
  if (!thread) {
    // Nothing runs that could ever clear the mark.
    Running = 0;
    return;
  }
  // A thread that ended before this point has already cleared the mark; its
  // object may be gone.
  if (Running) {
    thread_ = thread;
    wake_ = thread->Wake_handle();
  }
}

// Ended_by_exception is left as it is, since the supervision looks at it after the thread has gone
// and Running is already 0.
void Thread_slot::End(uint32_t generation) {
  std::lock_guard<std::mutex> l(m_);
  if (generation != generation_) return;
  thread_ = nullptr;
  wake_.reset();
  Running = 0;
}

void Thread_slot::Terminate() {
  // Under the lock the thread cannot get past its mark's end, so the object
  // is still there.
  std::lock_guard<std::mutex> l(m_);
  // This call must not wait for the thread to finish: End needs the lock held here, so the two
  // would block each other.
  if (thread_ && Running) thread_->Terminate();
}

void Thread_slot::Wake() {
  std::shared_ptr<Wake_signal> w;
  {
    std::lock_guard<std::mutex> l(m_);
    w = wake_;
  }
  // Held here, the wake-up outlives a thread that ends meanwhile.
  if (w) w->Signal();
}

bool Thread_slot::Holds(const Worker_thread* thread) {
  std::lock_guard<std::mutex> l(m_);
  return thread_ != nullptr && thread_ == thread;
}

// Has to run while the thread still holds its mark, because End forgets thread_ and the entry
// would no longer match. With or_unattached, an entry also matches when it is running but has no
// thread recorded, which is the state between Begin and Attach.
bool Thread_slot::Mark_ended_by_exception(const Worker_thread* thread, bool or_unattached) {
  std::lock_guard<std::mutex> l(m_);
  const bool mine = thread_ != nullptr && thread_ == thread;
  if (!mine && !(or_unattached && thread_ == nullptr && Running)) return false;
  Ended_by_exception = 1;
  return true;
}

// Stops nothing: a thread still running goes on, but its mark no longer counts here, and Terminate
// and Wake no longer reach it.
void Thread_slot::Reset() {
  std::lock_guard<std::mutex> l(m_);
  Ended_by_exception = 0;
  ++generation_;
  thread_ = nullptr;
  wake_.reset();
  Running = 0;
}

void Wake_IEC_retr(int u) {
  if (u >= 1 && u <= Upper_channel_count) IEC_retr_threads[u].Wake();
}

void Wake_IEC_retr_group(int g) {
  if (g < 1 || g > Upper_channel_count) return;
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const uint8_t leader = Upper_channel_table[u].Group_leader;
    // A record without a leader leads itself: for g = 2, record 2 with leader 0 and record 5 with
    // leader 2 match, while record 6 with leader 0 does not.
    if ((leader ? leader : u) == g) IEC_retr_threads[u].Wake();
  }
}

void Wake_all_IEC_retr() {
  for (int u = 1; u <= Upper_channel_count; ++u) IEC_retr_threads[u].Wake();
}

namespace {
// Channels whose IEC acquisition thread waits for one kind of wake-up.
class Waiting_channels {
 public:
  void Mark(int channel, bool waiting) {
    if (channel < 1 || channel > Channel_count) return;
    // The exchange tells whether the mark really changed, which keeps count_ in step with the
    // marks: marking channel 5 twice adds 1 once, and unmarking it twice takes 1 off once.
    const uint8_t was = marks_[channel].exchange(waiting ? 1 : 0);
    if (was != (waiting ? 1 : 0)) count_ += waiting ? 1 : -1;
  }
  bool Marked(int channel) const { return channel >= 1 && channel <= Channel_count && marks_[channel].load(); }
  // Leaves the marks set; clearing them is up to the waiting thread. The count spares the pass
  // over the table when no channel waits.
  void Wake() {
    if (count_.load() == 0) return;
    for (int ch = 1; ch <= Channel_count; ++ch)
      if (marks_[ch].load()) IEC_acq_threads[ch].Wake();
  }

 private:
  std::atomic<uint8_t> marks_[Channel_count + 1] = {};
  std::atomic<int> count_{0};
};
Waiting_channels waiting_for_centres;
Waiting_channels waiting_for_tick;
}  // namespace

void Mark_waiting_for_centres(int channel, bool waiting) { waiting_for_centres.Mark(channel, waiting); }
void Wake_writers_waiting_for_centres() { waiting_for_centres.Wake(); }
void Mark_waiting_for_tick(int channel, bool waiting) { waiting_for_tick.Mark(channel, waiting); }
void Wake_threads_waiting_for_tick() { waiting_for_tick.Wake(); }
bool Waiting_for_tick(int channel) { return waiting_for_tick.Marked(channel); }

void Wake_channel_thread(const Channel_record& channel) {
  // std::less gives pointers into different arrays a consistent order, which a plain < does not
  // guarantee, so a copy of a record held elsewhere is turned away. The lower bound is record 1,
  // so record 0 is turned away too.
  const std::less<const Channel_record*> before;
  if (before(&channel, &Channel_table[1]) || !before(&channel, &Channel_table[Channel_count + 1])) return;
  if (Thread_slot* slot = Channel_thread_slot(static_cast<int>(&channel - Channel_table))) slot->Wake();
}

// ---------------------------------------------------------------- classes

namespace {
std::mutex classes_lock;
std::map<std::string, Thread_starter>& Classes() {
  static std::map<std::string, Thread_starter> c;
  return c;
}
// Class and record of every channel already reported as not built: reported
// once, not at every reload.
std::set<std::pair<std::string, int>>& Reported_unbuilt() {
  static std::set<std::pair<std::string, int>> r;
  return r;
}

// Visits the entries from index 1 up, with no early exit, so callers keep their result in a flag
// of their own. A new thread table has to be added here, or the reset, the exception hook and
// Any_thread_running miss its threads.
template <class F>
void For_each_slot(F&& f) {
  for (int c = 1; c <= Channel_count; ++c) {
    f(IEC_acq_threads[c]);
    f(RLV_acq_threads[c]);
    f(COUR_acq_threads[c]);
    f(DNP_acq_threads[c]);
    f(MODB_acq_threads[c]);
    f(OPC_acq_threads[c]);
    f(Meter_acq_threads[c]);
  }
  for (int u = 1; u <= Upper_channel_count; ++u) {
    f(IEC_retr_threads[u]);
    f(RLV_retr_threads[u]);
  }
  f(D_Out_thread);
  f(MBoard_thread);
  f(Board_N_thread);
}

// Starts one thread into its entry; false when the class is not built or
// nothing was started.
bool Start_into(Thread_slot& slot, const char* class_name, int record, int arg, const char* what) {
  Thread_starter starter;
  {
    std::lock_guard<std::mutex> l(classes_lock);
    auto it = Classes().find(class_name);
    if (it != Classes().end()) starter = it->second;
  }
  if (!starter) {
    if (Reported_unbuilt().insert({class_name, record}).second)
      Write_cs_log(std::string("Thread class not built: ") + class_name + ", " + what, record, 0);
    return false;
  }
  // The mark is set before the thread exists, so nothing the thread does at
  // its end can come before it.
  Thread_mark mark = slot.Begin();
  const uint32_t generation = mark.Generation();
  Worker_thread* t = nullptr;
  // A starter that throws leaves t null, and Attach then clears the running mark set by Begin, so
  // the failed start is not taken for a running thread.
  try {
    t = starter(record, arg, std::move(mark));
  } catch (const std::exception& e) {
    Write_cs_log(std::string("Thread not started: ") + class_name + " " + e.what(), record, 0);
  }
  slot.Attach(generation, t);
  return t != nullptr;
}

bool Has_in_use_controller(const Channel_record& ch) {
  // The count is held to Controller_slots, since the slots end at that number and a larger count
  // would read past them.
  const int n = ch.Controller_count < Controller_slots ? ch.Controller_count : Controller_slots;
  for (int s = 1; s <= n; ++s)
    if (ch.Slot[s].In_use) return true;
  return false;
}

// Id 0 is a state object left empty in the configuration, not an object.
void Set_state_object_on(int32_t id) {
  if (id != 0) Set_BI_status_object(id, 1);
}

// Goes over every slot, whether in use or not. A controller's failure shows in its state, its
// Ralvo status bit and its status object; the channel itself has the last two.
void Mark_channel_failed(int c) {
  Channel_record& ch = Channel_table[c];
  for (int s = 1; s <= Controller_slots; ++s) {
    Controller_record& slot = ch.Slot[s];
    slot.Contr_state = State_channel_failed;
    Set_status_bit(slot.Ralvo_aadr, slot.Oleku_TS, 1);
    Set_state_object_on(slot.Oleku_BI_IEC_S);
  }
  Set_status_bit(ch.Ralvo_aadr, ch.Oleku_TS, 1);
  Set_state_object_on(ch.Oleku_BI_IEC_S);
}

// A thread that an exception ended has stopped as surely as one that no
// longer passes: true once for it, when one of the entries says so.
bool Take_ended_by_exception(std::initializer_list<Thread_slot*> slots) {
  bool died = false;
  // Goes on past the first hit so that the flag is cleared in every entry given; one left set
  // would report the same failure again at the next check.
  for (Thread_slot* s : slots) {
    if (!s->Ended_by_exception) continue;
    s->Ended_by_exception = 0;
    died = true;
  }
  return died;
}

// Checks one peripheral: its supervision byte still set means its thread has
// not passed for a minute.
bool Check_peripheral(bool in_use, Thread_slot& slot, Shared<uint8_t>& supervision, int port,
                      const char* text) {
  // Taken before the running test, because a thread ended by an exception has Running at 0 and
  // would otherwise be passed over unreported.
  const bool died = in_use && Take_ended_by_exception({&slot});
  if (!in_use || (!died && !slot.Is_running())) return false;
  bool restart = false;
  if (supervision || died) {
    Write_cs_log(text, 0, port);
    restart = Conf.port_failure_causes_restart != 0;
  }
  supervision = 1;
  return restart;
}
}  // namespace

void Register_thread_class(const std::string& class_name, Thread_starter starter) {
  std::lock_guard<std::mutex> l(classes_lock);
  Classes()[class_name] = std::move(starter);
}

void Unregister_thread_classes() {
  std::lock_guard<std::mutex> l(classes_lock);
  Classes().clear();
  Reported_unbuilt().clear();
}

// Must sort the codes exactly as Channel_thread_slot does: Start_all_threads starts the class
// named here into the entry chosen there, so a difference would run a thread under another class's
// entry. If either gives null, the channel gets no thread.
const char* Channel_thread_class(const Channel_record& ch, int* arg) {
  if (arg) *arg = 0;
  switch (ch.Protocol_code) {
    case Protocol_iec:
    case Protocol_iec_bal_d:
      // The dial-up flag needs a telephone number and a first controller that is not on IEC-104,
      // which runs over TCP/IP.
      if (arg) *arg = (!ch.TELEFONI_NR.empty() && Reduced_prot_ver(ch.Slot[1].Prot_ver) != Prot_ver_IEC_104) ? 1 : 0;
      return "comm_IEC_acq";
    case Protocol_iec_gprs: case Protocol_iec_gprs_b: case Protocol_iec_gprs_4: case Protocol_iec_tcp_ip:
    case Protocol_iec_b_tcp:
      return "comm_IEC_acq";
    case Protocol_ralvo:
      return "comm_RLV_acq";
    case Protocol_iec_cour:
      return "comm_COUR_acq";
    case Protocol_dnp:
      return "comm_DNP_acq";
    case Protocol_modbus: case Protocol_modbus_nw: case Protocol_modbus_tcp:
      return "comm_MODB_acq";
    case Protocol_opc:
      return "comm_OPC_acq";
    case Protocol_meter: case Protocol_meter_gprs: case Protocol_meter_tcp:
      return "comm_Meter_acq";
    default:
      return nullptr;
  }
}

Thread_slot* Channel_thread_slot(int c) {
  if (c < 1 || c > Channel_count) return nullptr;
  switch (Channel_table[c].Protocol_code) {
    case Protocol_iec: case Protocol_iec_bal_d: case Protocol_iec_gprs: case Protocol_iec_gprs_b:
    case Protocol_iec_gprs_4: case Protocol_iec_tcp_ip: case Protocol_iec_b_tcp:
      return &IEC_acq_threads[c];
    case Protocol_ralvo:
      return &RLV_acq_threads[c];
    case Protocol_iec_cour:
      return &COUR_acq_threads[c];
    case Protocol_dnp:
      return &DNP_acq_threads[c];
    case Protocol_modbus: case Protocol_modbus_nw: case Protocol_modbus_tcp:
      return &MODB_acq_threads[c];
    case Protocol_opc:
      return &OPC_acq_threads[c];
    case Protocol_meter: case Protocol_meter_gprs: case Protocol_meter_tcp:
      return &Meter_acq_threads[c];
    default:
      return nullptr;
  }
}

// The entries are reset before the first Begin, and the dial-up pools are settled before the start
// loop reads In_use. Both loops may clear In_use in the loaded records, so a second call without a
// reload starts from the reduced set.
void Start_all_threads() {
  // An exception that ends a thread is logged as the application's handler
  // logs it, and the thread's entry marked for the supervision.
  Worker_thread::Set_exception_hook([](Worker_thread* t, std::exception_ptr e) {
    Write_cs_log(Exception_handler_line(e));
    bool marked = false;
    // The call stands before || so that every entry is asked; in the second pass marked stands
    // first, so at most one unattached entry is blamed.
    For_each_slot([t, &marked](Thread_slot& s) { marked = s.Mark_ended_by_exception(t, false) || marked; });
    // Threads are begun and attached one at a time, so a thread not yet
    // attached is the one entry begun without its thread.
    if (!marked)
      For_each_slot([t, &marked](Thread_slot& s) { marked = marked || s.Mark_ended_by_exception(t, true); });
  });
  Threads_stopping = 0;
  For_each_slot([](Thread_slot& s) { s.Reset(); });

  // Of all in-use channels on one serial port, the last dialled one keeps
  // its thread and serves the others through its modem.
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!ch.In_use || ch.TELEFONI_NR.empty() || Outside_dialup_pool(ch.Protocol_code) ||
        Reduced_prot_ver(ch.Slot[1].Prot_ver) == Prot_ver_IEC_104)
      continue;
    ch.Dialup_pool = 1;
    // With channels 3, 7 and 9 all dialled on one port, 7 takes 3 out of use and 9 then takes out
    // 7. Channel 9 alone stays in use, and Dialup_pool is 1 on all three.
    for (int lower = 1; lower < c; ++lower) {
      Channel_record& o = Channel_table[lower];
      if (o.In_use && o.Port == ch.Port) {
        o.In_use = 0;
        o.Dialup_pool = 1;
      }
    }
  }

  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!ch.In_use || !Has_in_use_controller(ch)) {
      // Taken out of use so that All_threads_running does not count a thread that was not started.
      ch.In_use = 0;
      continue;
    }
    int arg = 0;
    const char* cls = Channel_thread_class(ch, &arg);
    Thread_slot* slot = Channel_thread_slot(c);
    if (!cls || !slot) continue;
    // Requests for a thread that ran before are not kept.
    if (slot == &IEC_acq_threads[c]) {
      // Cleared before Start_into, so that a request made once the new thread runs is not wiped.
      for (int s = 0; s <= Controller_slots; ++s) {
        IEC_acq_threads[c].GI_pending[s] = 0;
        IEC_acq_threads[c].Clock_once[s] = 0;
      }
    } else if (slot == &Meter_acq_threads[c]) {
      for (int s = 0; s <= Controller_slots; ++s) Meter_acq_threads[c].GI_pending[s] = 0;
    }
    Start_into(*slot, cls, c, arg, "channel");
  }

  GPRS_adjust_request = 1;

  if (Dial_out_table[1].In_use) Start_into(D_Out_thread, "Comm_D_Out", 1, 0, "dial-out record");
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const Upper_channel_record& up = Upper_channel_table[u];
    if (!up.In_use) continue;
    if (Upper_runs_IEC_station(up.Protocol_code))
      Start_into(IEC_retr_threads[u], "comm_IEC_retr", u, 0, "upper channel");
    else if (up.Protocol_code == Upper_protocol_Ralvo)
      Start_into(RLV_retr_threads[u], "comm_RLV_retr", u, 0, "upper channel");
  }
  if (Board_table[1].In_use) Start_into(MBoard_thread, "Comm_MBoard", 1, 0, "board record");
  if (Board_table[2].In_use) Start_into(Board_N_thread, "Comm_Board_N", 2, 0, "board record");

  Write_cs_log("* All threads started");
}

// Returns while threads may still be running; Any_thread_running tells when the last mark is gone.
// Threads_stopping is set before the first Terminate, so a thread that leaves its loop because of
// it already finds 1 there.
void Stop_all_threads() {
  Threads_stopping = 1;
  if (Main_window()) {
    Main_window()->Timer3.Set_enabled(false);
    Main_window()->Timer3_2.Set_enabled(false);
    Main_window()->Timer4.Set_enabled(false);
  }
  for (int u = 1; u <= Upper_channel_count; ++u) RLV_retr_threads[u].Terminate();
  for (int u = 1; u <= Upper_channel_count; ++u) IEC_retr_threads[u].Terminate();
  // Each class over all channels before the next class.
  for (int c = 1; c <= Channel_count; ++c) IEC_acq_threads[c].Terminate();
  for (int c = 1; c <= Channel_count; ++c) RLV_acq_threads[c].Terminate();
  for (int c = 1; c <= Channel_count; ++c) DNP_acq_threads[c].Terminate();
  for (int c = 1; c <= Channel_count; ++c) MODB_acq_threads[c].Terminate();
  for (int c = 1; c <= Channel_count; ++c) COUR_acq_threads[c].Terminate();
  for (int c = 1; c <= Channel_count; ++c) Meter_acq_threads[c].Terminate();
  for (int c = 1; c <= Channel_count; ++c) OPC_acq_threads[c].Terminate();
  D_Out_thread.Terminate();
  MBoard_thread.Terminate();
  Board_N_thread.Terminate();
}

// The dial-out and board threads are not looked at, so one that failed to start does not make this
// false.
bool All_threads_running() {
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const Upper_channel_record& up = Upper_channel_table[u];
    if (!up.In_use) continue;
    if (Upper_runs_IEC_station(up.Protocol_code) && !IEC_retr_threads[u].Is_running()) return false;
    if (up.Protocol_code == Upper_protocol_Ralvo && !RLV_retr_threads[u].Is_running()) return false;
  }
  for (int c = 1; c <= Channel_count; ++c) {
    if (!Channel_table[c].In_use) continue;
    const Thread_slot* slot = Channel_thread_slot(c);
    if (slot && !slot->Is_running()) return false;
  }
  return true;
}

bool Any_thread_running() {
  bool any = false;
  For_each_slot([&](Thread_slot& s) { any = any || s.Is_running(); });
  return any;
}

bool Check_thread_liveness() {
  bool restart = false;
  const bool restart_on_failure = Conf.port_failure_causes_restart != 0;

  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    const bool died = Take_ended_by_exception({&IEC_acq_threads[c], &RLV_acq_threads[c], &COUR_acq_threads[c],
                                               &DNP_acq_threads[c], &MODB_acq_threads[c], &OPC_acq_threads[c],
                                               &Meter_acq_threads[c]});
    // With no thread running and none newly ended by an exception, nothing could clear the flag,
    // so the channel is not judged.
    if (!died && !IEC_acq_threads[c].Is_running() && !RLV_acq_threads[c].Is_running() &&
        !COUR_acq_threads[c].Is_running() && !DNP_acq_threads[c].Is_running() &&
        !MODB_acq_threads[c].Is_running() && !OPC_acq_threads[c].Is_running() &&
        !Meter_acq_threads[c].Is_running())
      continue;
    // A GPRS channel whose device has not registered has nothing to pass for.
    if (ch.Alive_check && Needs_registered_gprs_device(ch.Protocol_code) && !Gprs_channel_registered(c))
      ch.Alive_check = 0;
    // One check leaves Alive_check at 1; if the next still finds 1, the channel counts as failed,
    // and it is logged again at each check while that lasts. A thread ended by an exception is
    // reported once: by the next check its flag has been taken and its entry no longer runs.
    if (ch.Alive_check || died) {
      Write_cs_log("Lower level channel failure, channel & port :", c, ch.Port);
      if (restart_on_failure)
        restart = true;
      else
        Mark_channel_failed(c);
    }
    ch.Alive_check = 1;
  }

  for (int u = 1; u <= Upper_channel_count; ++u) {
    Upper_channel_record& up = Upper_channel_table[u];
    if (!up.In_use) continue;
    const bool died = Take_ended_by_exception({&RLV_retr_threads[u], &IEC_retr_threads[u]});
    if (!died && !RLV_retr_threads[u].Is_running() && !IEC_retr_threads[u].Is_running()) continue;
    if (up.Alive_check || died) {
      Write_cs_log("Upper level channel failure, channel & port :", up.Kanal, up.Port);
      if (restart_on_failure) {
        restart = true;
      } else {
        up.Link_state = State_channel_failed;
        Set_status_bit(up.Ralvo_aadr, up.Oleku_TS, 1);
        Set_state_object_on(up.Oleku_BI_IEC_S);
      }
    }
    up.Alive_check = 1;
  }

  // With |= each check runs even when restart is already true; with || a later peripheral's byte
  // would not be set again, nor its failure logged.
  restart |= Check_peripheral(Dial_out_table[1].In_use, D_Out_thread, Dial_out_table[1].Supervision,
                              Dial_out_table[1].Port, "Dial out channel failure, channel & port :");
  restart |= Check_peripheral(Board_table[1].In_use, MBoard_thread, Board_table[1].Supervision,
                              Board_table[1].Port, "Mimic board channel failure, channel & port :");
  restart |= Check_peripheral(Board_table[2].In_use, Board_N_thread, Board_table[2].Supervision,
                              Board_table[2].Port, "Numeric board channel failure, channel & port :");
  return restart;
}

// Ends no thread; Reset merely cuts it off from its entry. The loops below start at 0, so they
// also clear the fields of entry 0, which For_each_slot leaves out.
void Reset_thread_tables() {
  For_each_slot([](Thread_slot& s) { s.Reset(); });
  for (int c = 0; c <= Channel_count; ++c) {
    for (int s = 0; s <= Controller_slots; ++s) {
      IEC_acq_threads[c].GI_pending[s] = 0;
      IEC_acq_threads[c].Clock_once[s] = 0;
      Meter_acq_threads[c].GI_pending[s] = 0;
    }
    IEC_acq_threads[c].New_GPRS_connection = 0;
    IEC_acq_threads[c].Value = 0;
    MODB_acq_threads[c].Value = 0;
    Meter_acq_threads[c].Value = 0;
  }
  for (int u = 0; u <= Upper_channel_count; ++u) {
    IEC_retr_threads[u].Connection_index = -1;
    IEC_retr_threads[u].Connected = 0;
    IEC_retr_threads[u].Socket_handle = 0;
  }
  Threads_stopping = 0;
}
