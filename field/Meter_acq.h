// The electricity meter thread comm_Meter_acq on the field frame: the mode C
// readout of IEC 62056-21 (sign-on, identification, acknowledgement with the
// baud-rate character, data block) of every meter of a channel in turn, over
// the channel's serial line (62056-21), the GPRS connection a meter opened
// to the concentrator (62056-21_g) or a TCP client (62056-21_t). The data
// block's lines become the values of the objects of type AI that carry the
// meter's Kontr and the line's identifier as address; a GPRS meter's "DI:"
// message sets its digital inputs. The thread takes no commands.
//
// Supervision: a failed exchange makes the meter suspect (2) and, past the
// grace of ERR_DELAY seconds and Max_failures failures in a row, failed (1)
// with its status bit, status object and objects marked not topical; with
// REMOVED_PERIOD it is left out of the cycle for that many seconds. An
// accepted data block makes it working (0) and restores its objects.
//
// Threads: one per channel, on the frame; it alone writes its channel's
// controller slots and its meters' objects. The object marking and the GPRS
// connection's sends run on the main thread through the synchronised call.
// The parsers are free routines over a received buffer, run by the thread
// (and by tests, the fuzzer and the benchmark).
#pragma once
#include <cstdint>
#include <memory>

#include "field/Field_thread.h"

class Tcp_client;

// Receive buffer of the thread; a data block is read to its end at most.
constexpr int Meter_buffer_size = 10000;
// The identification line with its CR LF, at most.
constexpr int Meter_ident_max = 25;
// A "DI:" message: "DI:", six inputs, CR LF.
constexpr int Meter_DI_length = 11;

// The object address of a data line's identifier: each character before the
// first one below "." (other than ".") adds a digit, "A".."F" counting 10..15
// ("1.8.0" 180, "C.1.0" 1210, "F.F" 165). After "*" or "&" the decimal digits
// up to the next character below "." give the sub-number (0 otherwise). pos
// starts at the line's first byte and ends at the character that stopped the
// identifier (or the sub-number); nothing beyond n is read.
struct Meter_identifier {
  int32_t address = 0;
  int32_t sub = 0;
};
Meter_identifier Meter_read_identifier(const uint8_t* b, int n, int& pos);

// The object of type (10 exactly; 20 stands for 20..29) with the
// controller key, address and sub-number (a sub-number below 0 is not
// compared), after position `after` (0: from the start): its position, 0
// when there is none.
int32_t Find_object_by_key(uint8_t type, int16_t key, int32_t address, int32_t after, int32_t sub);

// A readout data block (byte 0 STX) of n bytes for the meter with the key:
// every data line whose object exists stores the value of its first group.
// Returns the count of values stored.
int Meter_parse_readout(const uint8_t* block, int n, int16_t key);
// A "DI:" message of n bytes: false when it is none (nothing is stored).
bool Meter_parse_DI(const uint8_t* message, int n, int16_t key);
// mode 0 a readout block, 1 a "DI:" message.
bool Meter_parse_block(const uint8_t* buffer, int n, int16_t key, int mode);

// The identification line (received in full, CR LF included) is one a
// meter sends: "/" first, not "/?", CR LF last, at most 25 bytes.
bool Meter_identification_ok(const uint8_t* b, int n);
// A data block of n bytes: STX first, "!" CR LF ETX and the BCC last; the
// BCC is the XOR from the byte after STX through ETX, or from STX on.
bool Meter_block_ok(const uint8_t* b, int n);

class comm_Meter_acq : public Field_thread {
 public:
  static const Field_class Class_info;
  static Field_class_state Class_state;

  enum Step : int32_t {
    Meter_pick = 0,
    Meter_sign_on = 2,
    Meter_identification = 3,
    Meter_acknowledge = 4,
    Meter_data_block = 5,
    Meter_after_exchange = 9,
    Meter_next = 10,
  };

  // The standard lets a meter answer the sign-on and the option select up to
  // 1.5 s after the request; the wait for the first byte allows that and the
  // line time of the bytes asked. (Tests of late meters shorten it.)
  static inline int Reaction_time_ms = 1600;

  comm_Meter_acq(uint8_t channel, Thread_mark mark);
  ~comm_Meter_acq() override;

  void Step() override;
  void Channel_reset() override;
  bool Executes_kind(uint16_t) const override { return false; }
  bool Tcp_channel() const override;
  void After_port_opened() override;
  bool Sends_radio_tail(int k) const override;
  int RTS_hold_ms(int k) const override;
  void Before_end() override;

  // ---- transports
  // Sends by the channel's transport; counts the request.
  bool Meter_send(const uint8_t* frame, int length, int k);
  // Reads count bytes into the receive buffer at offset: the bytes
  // delivered (also when fewer came). first_reply: the meter's reaction
  // time is allowed before the first byte.
  int Meter_read(int offset, int count, int k, bool first_reply);
  bool Read_ok() const { return read_ok_; }
  bool Tcp_connected() const;

  // ---- supervision
  void Meter_failed_exchange();
  void Meter_good_exchange();
  void Meter_mark_invalid_once();
  // The next meter after the current one (0 none), with the repeat count
  // and the removal pause.
  int Meter_next_slot();
  bool Meter_cycle_due();

  // Fields the tests look at.
  int32_t Received = 0;
  uint8_t Buffer[Meter_buffer_size] = {};
  uint8_t Done[Slots + 1] = {};
  uint8_t Not_yet_asked[Slots + 1] = {};
  uint8_t Repeat_count[Slots + 1] = {};
  int32_t First_failure_time[Slots + 1] = {};
  int32_t Removal_time[Slots + 1] = {};
  uint8_t Opened = 0;
  uint8_t Was_active = 0;
  uint16_t Previous_slot = 0;
  uint8_t Baud_character = '0';

 private:
  void Meter_reset(bool reconnect);
  void First_pass();
  void Step_pick();
  void Step_sign_on();
  void Step_identification();
  void Step_acknowledge();
  void Step_data_block();
  void Step_after_exchange();
  bool Read_echo(int sent, int k);
  bool Quick_DI_read(int k);
  void Drain_gprs();
  void Standby_pass();
  void Tcp_reconnect();
  int First_slot_in_use() const;
  int Slot_count() const;
  bool Serial() const { return Channel().Protocol_code == 61; }
  bool Gprs() const { return Channel().Protocol_code == 62; }
  void Trace(const uint8_t* b, int n, char direction, int k);

  // GPRS
  bool Meter_GPRS_write(const uint8_t* frame, int length);
  int Meter_GPRS_read(uint8_t* out, int count);
  bool Meter_GPRS_wait(int& turns);
  bool Gprs_up() const;
  // TCP
  void Meter_open_tcp();
  bool Meter_TCP_write(const uint8_t* frame, int length);
  int Meter_TCP_read(uint8_t* out, int count, int first_wait_ms);
  enum class Tcp_input { none, readable, closed };
  // Waits up to ms for input; a connection that ended is closed.
  Tcp_input Tcp_wait(int ms);
  void Tcp_drop_until_quiet();
  void Meter_close_tcp();
  // Serial
  int Serial_read(uint8_t* out, int count, int k, bool first_reply);

  std::unique_ptr<Tcp_client> socket_;
  bool read_ok_ = false;
  bool exchange_ok_ = false;
  bool quick_read_ = false;
  bool first_pass_done_ = false;
  int sent_length_ = 0;
};

void Register_Meter_acq_class();
