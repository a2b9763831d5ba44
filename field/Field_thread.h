// The frame of every field channel thread (Modbus, Ralvo, DNP3, meters, OPC,
// Courier-type, the boards, the dial-out modem): its life and pass loop, the
// serial line, the supervision of its controllers with the port re-open, and
// the taking and finishing of commands. Storing values is field/Field_store.h.
//
// How a protocol class uses the frame:
//   1. Derive from Field_thread and hand the constructor a Field_class, one
//      static object per class: its name for the end line ("MODB"), its
//      class name for Start_all_threads, the data bits (7 for meters),
//      whether the opening is retried every 600 ms, its logging switch, its
//      command time-out in seconds, its command trace lines and its
//      per-class counters (Field_class_state, with the last-error number).
//      A class whose line is not a channel (the boards, the dial-out modem)
//      names its line record in Field_class::line_of.
//      A TCP class overrides Tcp_channel() and opens its socket in
//      Channel_reset() or its steps; the serial calls then do nothing.
//   2. Override Step(): one step of the step machine (at most one request
//      and its answer, or one pause), switching on Step_state. A step
//      talks through Send(), Read_answer() and Pause(); after an exchange
//      it calls Device_OK() or Device_failed() for Current_controller.
//   3. Override Append_check_sequence() (the CRC or sum of the protocol)
//      and Channel_reset() (run by every opening; Reinit_flag says whether
//      it is a re-open that keeps the controllers' states).
//   4. Override Executes_kind() (and Stops_search()) for the command kinds
//      of the protocol and call Take_command() at the top of the states
//      where polling may be left; Finish_command() writes the result.
//      Can_execute_commands() false (socket down, Standby without polling)
//      answers every waiting command 6 at once.
//   5. Register the class with Register_field_class(), which starts it from
//      Start_all_threads by the class's name.
// Values go through field/Field_store.h; a failed check of an answer calls
// Count_comm_error().
// Every wait goes through Pause(), which ends at once when the thread is
// told to terminate, so a thread ends within one step.
//
// Threads: one thread per channel; it alone writes its channel's controller
// slots and its objects. Tests construct a thread without starting it and
// run Pass() on their own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Command_hand_over.h"
#include "core/Threads.h"
#include "platform/Serial_port.h"
#include "platform/Worker_thread.h"

constexpr int Line_error_ring_size = 100;

// What one thread class keeps for all its threads.
struct Field_class_state {
  struct Line_error_entry {
    uint32_t mask = 0;
    uint8_t channel = 0;
    uint8_t slot = 0;
  };
  std::atomic<int32_t> Last_error{0};
  // Failed checks and line errors by channel and controller slot.
  std::atomic<uint32_t> Comm_error_counters[Channel_count + 1][Controller_slots + 1] = {};
  // Entries 1..100; the index is the last entry written (0 none yet).
  Line_error_entry Line_error_ring[Line_error_ring_size + 1] = {};
  int Line_error_index = 0;

  std::string Line_error_text() const;
  void Set_line_error_text(const std::string& text);
  // The error entered into the ring and the text built (any thread of the
  // class; the ring is held under a lock).
  void Record_line_error(uint32_t mask, uint8_t channel, uint8_t slot);
  void Reset();

 private:
  mutable std::mutex m_;
  std::string text_;
};

// The line a thread drives and the bytes by which it shows that it lives
// and is configured: a channel record for the channel classes, a
// peripheral record for the boards and the dial-out modem. The view holds
// the record's fields by address (records are reset by assignment, never
// moved).
class Line_record {
 public:
  explicit Line_record(Channel_record& ch);
  explicit Line_record(Board_record& b);
  explicit Line_record(Dial_out_record& d);
  int16_t Port() const { return *port_; }
  uint8_t Baud_index() const { return *baud_index_; }
  uint8_t Parity() const { return *parity_; }
  uint8_t RTS_mode() const { return *rts_mode_; }
  // RTS keyed by hand whatever the driver can (a channel's letter M).
  uint8_t RTS_manual() const { return rts_manual_ ? *rts_manual_ : 0; }
  int16_t Viide() const { return *viide_; }
  Shared<uint8_t>& Alive_check() const { return *alive_; }
  Shared<uint8_t>& In_use() const { return *in_use_; }

 private:
  const int16_t* port_;
  const uint8_t* baud_index_;
  const uint8_t* parity_;
  const uint8_t* rts_mode_;
  const uint8_t* rts_manual_ = nullptr;
  const int16_t* viide_;
  Shared<uint8_t>* alive_;
  Shared<uint8_t>* in_use_;
};

struct Field_class {
  const char* name = "FIELD";       // of the end line "<name> terminated, channel & port :"
  // The name Start_all_threads starts it by ("comm_MODB_acq", ...); the core
  // keeps the thread tables and the running marks.
  const char* class_name = "";
  int data_bits = 8;
  bool open_retry = false;          // repeat the opening every 600 ms until it succeeds
  bool (*logging_on)() = nullptr;   // the class's logging switch; nullptr: never
  uint8_t command_timeout_s = 6;
  // The command trace lines of a take (with the logging switch on): the
  // channel and TC_time_count, then TC_position and the kind; nullptr none.
  const char* take_log_time = nullptr;
  const char* take_log_slot = nullptr;
  Field_class_state* state = nullptr;
  // RTS keyed by the thread on every RTS line (letters P, H and M alike),
  // with the radio tail behind every frame whatever the device variant, and
  // held Viide after the transmitter is empty.
  bool rts_by_hand = false;
  // A controller whose state is not yet known fails without a status
  // event; and a failure leaves Device_data_flags alone (the class marks its
  // objects itself).
  bool quiet_failure_from_unknown = false;
  bool keeps_device_data_flags = false;
  // The line record of the thread's record number; nullptr: the channel
  // record Channel_table[record].
  Line_record (*line_of)(uint8_t record) = nullptr;
  // How a send keys RTS by hand and meets another thread's port re-open.
  struct Send_keying {
    // CTS is read this often, this far apart, once RTS is up (the frame
    // goes whether it came or not).
    int cts_reads = 101;
    int cts_read_ms = 2;
    // RTS still up from this thread's last frame (a line with a lead time)
    // is left as it is: the device is listening already.
    bool keeps_raised_rts = false;
    // Above 0: a re-open elsewhere costs this one pause and the frame goes;
    // 0: the frame waits (bounded) for the re-open to end.
    int reopen_pause_ms = 0;
    // RTS is held after the purge for the hold alone (1 ms without one),
    // not for 1 ms and the hold.
    bool settle_in_hold = false;
  };
  Send_keying keying;
};

// The words of a line-error mask, in the order the line reports them, behind
// a number and a blank: "12 Break Overrun ".
std::string Line_error_words(uint32_t mask);

// Line-error mask bits (the values of the Win32 line errors).
enum : uint32_t {
  Line_input_full = 0x1,
  Line_overrun = 0x2,
  Line_parity = 0x4,
  Line_framing = 0x8,
  Line_break = 0x10,
  Line_output_full = 0x100,
};

class Field_thread : public Worker_thread {
 public:
  static constexpr int Slots = Controller_slots;
  static constexpr uint8_t Failures_max = 254;
  static constexpr uint16_t Error_count_wrap = 0xFFFE;

  Field_thread(uint8_t channel, Thread_mark mark, const Field_class& cls);
  ~Field_thread() override;

  // ---- what a class gives
  virtual void Step() = 0;
  virtual void Channel_reset() {}
  virtual void Append_check_sequence(std::vector<uint8_t>&) {}
  // A slot kind this class executes; Stops_search: the search of a take
  // ends at it without a command.
  virtual bool Executes_kind(uint16_t kind) const = 0;
  virtual bool Stops_search(uint16_t) const { return false; }
  // The class cannot carry a command now (a TCP device whose socket is
  // down, a Standby thread that does not poll): a take answers 6 at once.
  virtual bool Can_execute_commands() const { return true; }
  // A channel on a TCP connection: no serial line events, and the class
  // re-connects its socket instead of the port re-open.
  virtual bool Tcp_channel() const { return false; }
  // A pass that clears the channel's Alive_check (a class whose port is
  // still being opened is not alive, so the one-minute check marks it).
  virtual bool Counts_as_alive() const { return true; }
  // Runs after every opening of the serial port (also a re-open), once the
  // port is set up: a class that greets the line writes here.
  virtual void After_port_opened() {}
  // On an RTS line: whether the two FF bytes of the radio tail follow the
  // frame for slot k, and how long RTS stays up once the transmitter is
  // empty (ms).
  virtual bool Sends_radio_tail(int k) const { return !Skips_radio_tail(k); }
  virtual int RTS_hold_ms(int k) const;
  // On an RTS line keyed by hand: how long the frame waits after RTS is
  // raised, before the wait for CTS (ms).
  virtual int RTS_lead_ms() const { return 0; }
  // The class's own end work, run first by End_routine (before the port is
  // closed); and whether the end clears the channel's In_use (a class that
  // leaves it keeps the channel configured for its next start).
  virtual void Before_end() {}
  virtual bool Frees_channel_at_end() const { return true; }
  // Runs before any purge throws away what waits on the serial line (a
  // failure's, a line error's, the re-open's close, the one behind a frame
  // on a keyed line): a class that tells its answers by when they come
  // reads it off first. sent: the frame just written, when the line may
  // have heard it back (a transceiver that hears itself).
  virtual void Before_purge(const uint8_t* sent = nullptr, int sent_length = 0) {
    (void)sent;
    (void)sent_length;
  }

  // ---- fields
  const uint8_t Channel_no;
  uint8_t Reinit_flag = 0;
  uint8_t Restart_flag = 0;
  int32_t Step_state = 0;
  uint16_t Current_controller = 1;
  uint8_t Skip_send_pause = 0;
  uint8_t RTS_raised = 0;
  uint8_t Consecutive_failures[Slots + 1] = {};
  uint32_t Reopen_count = 0;
  // The command in hand: its slot (0 none) and what the take copied.
  uint8_t Command_slot = 0;
  uint16_t Command_kind = 0;
  int32_t Command_object = 0;
  int16_t Command_position = 0;
  float Command_value = 0;
  int32_t Command_output_kind = 0;

  Channel_record& Channel() const { return Channel_table[Channel_no]; }
  Controller_record& Contr(int k) const { return Channel_table[Channel_no].Slot[k]; }
  const Field_class& Class() const { return cls_; }
  // The line settings and the liveness and in-use bytes the frame works on.
  const Line_record& Line_settings() const { return line_; }

  // ---- life
  // Execute's start: Restart_flag cleared, the port opened.
  void Start();
  // One pass of the step loop; false when the thread has ended (the end
  // routine has run).
  bool Pass();
  void End_routine();

  // ---- serial line
  bool Open_port();
  void Close_port();
  // The serial port did not open: logged once per failure run.
  void Port_not_opened(const std::string& path);
  // Every in-use controller to failed, for a class whose steps send nothing
  // while its port is closed (so that no supervision fails them).
  void Line_not_open_marks();
  bool Port_open() const { return port_ != nullptr; }
  // Appends the check sequence and writes (keying RTS as the line needs);
  // true when all bytes left.
  bool Send(const uint8_t* frame, int length, int k);
  // Reads n bytes (one re-read of the missing rest); the count read.
  int Read_answer(uint8_t* buffer, int n, int k);
  // A failed check of an answer.
  void Count_comm_error(int k);
  void Poll_line_events(int k);
  void Clear_line_break();
  void Record_line_errors(int k);

  // ---- supervision
  void Device_failed(bool forced);
  void Device_OK();
  // The part of Channel_reset() every class shares: the failure counts
  // cleared at every opening; on a first opening (not a re-open) also the
  // controllers' states and the channel's and controllers' failure marks.
  void Reset_controller_marks();
  bool Check_reopen();

  // ---- commands
  // Takes the first executable command of the channel's slots: true when
  // one is in hand (Command_slot set, its TC_operation_type 4).
  bool Take_command();
  // Writes the result, frees the slot's fields; free_time clears
  // TC_time_count so that the next command can be taken at once. A command
  // the time-out took back is not answered.
  void Finish_command(uint16_t result, bool free_time);
  // A slot of the channel holds a kind this class executes, whatever
  // TC_request says: a take would find it.
  bool Command_waiting() const;

  // ---- logs and waits
  // Through the main thread, when the class's logging switch is on and the
  // thread has not been told to terminate.
  void Thread_log(const std::string& text, int32_t first, int32_t second);
  bool Logging() const { return cls_.logging_on && cls_.logging_on(); }
  void Pause(int ms);
  // Tests: waits are handed to the hook instead of being waited.
  static void Set_wait_hook(std::function<void(int ms)> hook);

  Serial_port* Port() { return port_.get(); }

 protected:
  void Execute() override;
  // RTS up before a frame on a line keyed by hand, with the class's lead
  // time and wait for CTS.
  void Raise_rts();
  // The device variants whose frames go without the radio tail.
  bool Skips_radio_tail(int k) const;

 private:
  void Drop_rts(int k, const std::vector<uint8_t>& sent);
  void Set_last_error(int32_t code);
  bool Any_failed_except(int k) const;

  const Field_class& cls_;
  const Line_record line_;
  Thread_mark mark_;
  bool manual_rts_ = false;        // RTS keyed by hand: letter M, or a driver without the toggle
  Command_in_hand hand_;  // the command Command_slot names, as the core handed it over
  Thread_port port_{*this};
  // The last opening of the serial port failed: the next tries neither
  // reset the channel again nor log again.
  bool open_failed_ = false;
  Line_error_counts line_counts_;
};

// Registers a field class: Start_all_threads starts `T` for a channel (or a
// peripheral record) by the class's name.
template <class T>
void Register_field_class(const Field_class& cls) {
  Register_thread_class(cls.class_name, [](int record, int, Thread_mark mark) -> Worker_thread* {
    return Start_thread<T>(static_cast<uint8_t>(record), std::move(mark));
  });
}
