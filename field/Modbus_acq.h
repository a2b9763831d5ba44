// The Modbus channel thread comm_MODB_acq on the field frame: Modbus RTU on
// a serial line (modbus), RTU frames over TCP (modbus_nw) and Modbus TCP
// (modbus_tcp). Its step machine reads the register blocks of each
// controller's variant and the status area, hands the answers to the value
// decoders, executes binary, set-point and BO_TIQO commands, writes the
// tariff into generic devices once a minute and sets the clock of variants
// 12 and 14 on a general interrogation.
//
// Threads: one per channel, on the frame; it alone writes its channel's
// controller slots and objects. The decoders are free routines over an
// answer buffer, run by the thread (and by tests and the fuzzer).
#pragma once
#include <bitset>
#include <cstdint>
#include <memory>

#include "core/Answer_line.h"
#include "core/Controller_silence.h"
#include "field/Field_store.h"
#include "field/Field_thread.h"
#include "field/Modbus_frames.h"

class Tcp_client;
class Serial_line_port;
struct Object_record;

// States of the step machine.
enum Modbus_state : int32_t {
  Mb_start = 0,
  Mb_block_request = 4,
  Mb_block_answer = 5,
  Mb_tariff_next_controller = 6,
  Mb_tariff_next_object = 7,
  Mb_command_write = 16,
  Mb_command_echo = 17,
  Mb_pulse_reset = 18,
  Mb_pulse_reset_echo = 19,
  Mb_clock_write = 26,
  Mb_clock_echo = 27,
  Mb_nothing_to_poll = 111,
  Mb_status_request = 204,
  Mb_status_answer = 205,
  Mb_step_end = 206,
  Mb_round_end = 207,
};

// Where the decoders find a block's objects.
struct Modbus_decode {
  int16_t variant = 0;
  int16_t key = 0;               // the controller's Kontr
  int32_t request_register = 0;  // the configured number of the first register
  uint8_t step = 1;
};

// What a device holds after a set-point wrote `word` into its register (the
// set-point's feedback): the register's coding (a fraction of full scale, or
// the unscaled register) and the value in the object's units, per variant.
struct Setpoint_held {
  double coding = 0;
  double engineering = 0;
};
Setpoint_held Setpoint_held_by_device(int16_t variant, const Object_record& o, int16_t word);

// The value kinds of the 16-bit decoder (register r and the one after it).
Field_analog Modbus_16bit_value(int16_t variant, const Object_record& o, uint16_t r, uint16_t next);
// The float (variants 10, 11) and mantissa-exponent (variant 5) decoder.
Field_analog Modbus_float_value(int16_t variant, const Object_record& o, uint16_t r, uint16_t next);
// The group of 10 registers of generic devices.
Field_analog Modbus_group_value(const Object_record& o, uint16_t r1, uint16_t r2, uint16_t r3);
// The Ralvo image word of an analog object: round(v x 2047) of a value the
// ring holds (kept within 0..4095), or the 12-bit scale of the range; -1
// when nothing is written.
int32_t Modbus_image_word(const Object_record& o, double v);
int32_t Modbus_scale_12(const Object_record& o, double v);

// A read answer (unit, function, byte count, data) of n bytes; nothing is
// read outside it.
void Decode_block_answer(const Modbus_decode& d, const uint8_t* answer, int n);
void Decode_generic_answer(const Modbus_decode& d, const uint8_t* answer, int n);
void Decode_bit_answer(const Modbus_decode& d, const uint8_t* answer, int n);

class comm_MODB_acq : public Field_thread {
 public:
  static const Field_class Class_info;
  static Field_class_state Class_state;

  comm_MODB_acq(uint8_t channel, Thread_mark mark);
  ~comm_MODB_acq() override;

  void Step() override;
  void Channel_reset() override;
  void Append_check_sequence(std::vector<uint8_t>& frame) override;
  bool Executes_kind(uint16_t kind) const override;
  bool Stops_search(uint16_t kind) const override { return kind == TC_kind_restart_code; }
  bool Can_execute_commands() const override;
  bool Tcp_channel() const override;

  // The transports: the RTU frame without its check sequence; the answer
  // read, checked (CRC or header, function code, unit) and in the slot's
  // answer buffer: its count, 0 for no answer.
  bool Send_request(const uint8_t* frame, int n, int k);
  // echo: for a write, the octets of the request that its echo repeats
  // (echo_length of them); they tell the echo from another request's answer.
  int Read_checked(int m, int k, uint8_t function, uint8_t unit, const uint8_t* echo = nullptr,
                   int echo_length = 0);
  const uint8_t* Answer(int k) const { return answers_[k]; }

  // Fields the tests look at.
  Modbus_map Map[Slots + 1];
  uint16_t Transaction_id[Slots + 1] = {};
  // One failure bit per block (bit 0 the status area, bit b + 1 block b),
  // so that every block that recovers is marked valid again.
  std::bitset<Modbus_max_blocks + 2> Block_failed[Slots + 1];
  uint16_t Block_controller = 0;
  uint16_t Block_index = 0;
  uint16_t Last_block_index = 0;
  uint8_t Wrap_count = 0;
  int32_t Last_minute = -1;
  uint16_t Repeat_count = 0;
  uint8_t Tariff = 0;
  int32_t Tariff_object = 0;
  uint8_t Reset_attempts = 0;
  Modbus_block_request Request;
  uint8_t Last_function = Fc_read_input;
  uint8_t Request_frame[Modbus_request_max] = {};
  bool Plain_logged[Slots + 1] = {};
  // The last read took an answer while the line was not known in step:
  // nothing was stored, and it is no failure of the device.
  bool Held = false;

  static constexpr uint16_t TC_kind_restart_code = 255;
  static constexpr int Pulse_reset_attempts = 3;

 private:
  bool Serial() const { return !Tcp_channel(); }
  void Open_socket();
  // The serial line through the answer line, at every opening of the port.
  void Open_serial_line();
  void Make_line(std::unique_ptr<Line_port> port);
  // How long an answer's first octet is waited for: ip_timeout on TCP, the
  // line's speed on a serial port.
  int Answer_timeout_ms() const;
  void Close_socket();
  void Reconnect();
  // Modbus TCP: when the request of slot k with transaction id left (0 not
  // known any more).
  int64_t Tcp_sent_at(int k, uint16_t id) const;
  // RTU over TCP and serial: this request's answer into the slot's buffer, frame by
  // frame, late answers in front of it dropped; its count, 0 for none.
  int Read_rtu_stream_answer(int m, int k, uint8_t function, uint8_t unit, const uint8_t* echo, int echo_length);
  // The speed of the serial line behind a gateway or terminal server where
  // the channel table gives it, 0 where not.
  int Line_baud() const;
  // The slot a dropped answer from unit is counted for (k when no other has it).
  int Late_slot(uint8_t unit, int k) const;
  void Handle_socket_events();
  void Top_of_pass();
  void State_block_request();
  void State_block_answer();
  void State_status_request();
  void State_status_answer();
  void State_round_end();
  void Block_rule();
  void After_failure_purge();
  void Before_purge(const uint8_t* sent = nullptr, int sent_length = 0) override;
  void Mark_block(int k, const Modbus_block_request& r, bool status, bool valid);
  void Set_block_result(int k, int bit, const Modbus_block_request& r, bool status, bool good);
  // A block's good answer into its objects.
  void Store_block_values(int k, const Modbus_block_request& r, const uint8_t* a, int n);
  // Commands.
  void Take_modbus_command();
  void State_command_write();
  void State_command_echo();
  void State_pulse_reset(bool echo);
  void Command_feedback(int k);
  bool Echo_good(int k, const uint8_t* request);
  // Tariffs and clocks.
  void State_tariff(bool next_object);
  bool Write_tariff_register(int k, const Object_record& o);
  void State_clock(bool echo);

  std::unique_ptr<Tcp_client> socket_;
  uint8_t answers_[Slots + 1][Modbus_answer_size] = {};
  uint8_t command_frame_[8] = {};
  uint16_t command_register_ = 0;
  uint16_t command_value_ = 0;
  bool command_good_ = false;
  uint8_t clock_frame_[11] = {};
  int last_asked_ = 0;  // the slot of the request sent last
  // RTU over TCP and on a serial port: the line whose answers name no
  // request, and the request it sends with the wait for its answer (to
  // sending_slot_'s controller).
  std::unique_ptr<Line_port> port_;
  Serial_line_port* serial_port_ = nullptr;  // port_, on a serial port
  std::unique_ptr<Answer_line> line_;
  uint8_t pending_[Modbus_request_max + 8] = {};
  int pending_length_ = 0;
  int sending_slot_ = 0;
  // Modbus TCP: how late each controller has answered.
  Controller_lateness tcp_lateness_;
  struct Tcp_send {
    uint8_t slot = 0;
    uint16_t id = 0;
    int64_t at = 0;
    bool answered = false;
    // A block read: its block's index + 1 (0: any other request), so that
    // its answer, when it comes late, still gives that block's values.
    uint16_t block = 0;
  };
  // Modbus TCP: a device works through every request it was sent, also
  // those given up on; at most this many of them are left with it before
  // a new one goes out.
  static constexpr int Tcp_owed_bound = 1;
  // The requests of slot k given up on and not yet answered, each for as
  // long as its answer may still come; the oldest into oldest.
  int Tcp_owed(int k, const Tcp_send** oldest = nullptr) const;
  void Tcp_answered(int k, uint16_t id, int timeout);
  // Before a request to slot k: what it owes is waited for where it has
  // shown lateness, or has been silent twice in a row without showing any
  // (off or late: sent nothing until it shows which). False: the request
  // is not sent, and its turn was a silent exchange. command: a write
  // never sent behind what a late device still works through; harmless:
  // a write that only repeats what was meant (a pulse's reset).
  bool Await_owed_tcp(int k, bool command, bool harmless);
  // A late answer of slot k, named by its transaction id: stored as the
  // values of the block its request read, where it holds what was asked
  // and no newer request of k has been answered. Whether it was.
  bool Take_late_block_answer(int k, uint16_t id, const uint8_t* answer, int n);
  // Modbus TCP: whether each controller answers, said once each way.
  Controller_silence tcp_silence_;
  bool tcp_unsent_ = false;  // the last request was not sent: nothing to read
  static constexpr int Tcp_sends_kept = 32;
  Tcp_send tcp_sends_[Tcp_sends_kept] = {};
  // Per slot: when the newest request whose answer came was sent.
  int64_t tcp_answered_sent_at_[Slots + 1] = {};
  int tcp_send_next_ = 0;
};

void Register_MODB_acq_class();
