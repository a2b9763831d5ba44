// The GPRS transport of the master thread: the device's connection belongs
// to the main thread's GPRS listening socket; the thread takes the octets
// received for its channel and hands what it sends to the main thread.
#include <algorithm>

#include "core/Controller_table.h"
#include "core/Link_services.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Ticks.h"
#include "iec_master/IEC_104_client.h"
#include "iec_master/IEC_acq.h"
#include "platform/Clock.h"

namespace {
constexpr int Not_connected_read_pause_ms = 1000;
constexpr int Not_connected_send_pause_ms = 3000;
constexpr int Data_wait_ms = 1000;
constexpr int Max_data_waits = 600;
constexpr int Command_waiting_passes = 40;
}  // namespace

bool comm_IEC_acq::GPRS_connected() { return Gprs_channel_registered(Active_channel); }

void comm_IEC_acq::GPRS_drop_input() { Gprs_drop(Active_channel); }

bool comm_IEC_acq::Take_new_GPRS_connection() {
  IEC_acq_slot& entry = IEC_acq_threads[Active_channel];
  if (!entry.New_GPRS_connection) return false;
  entry.New_GPRS_connection = 0;
  // The device may still send what it answered on the connection before,
  // and nothing the old session showed of it holds.
  Forget_101_stream();
  for (int j = 1; j <= Slots; ++j) {
    Link[j].Init_needed = 1;
    Link[j].Poll_step = 0;
  }
  // The old connection may never have been seen to close (a modem that
  // comes back leaves its old socket half-open): nothing of its session
  // (sequence numbers, handshakes, held frames) is for the new one, whose
  // device waits for a STARTDT.
  if (client_104_) {
    client_104_->Fresh_connection();
    client_104_->Gprs_down = 0;
    Channel().Data_transfer_on = 0;
    Timer_104_ack[Active_channel] = 0;
  }
  return true;
}

bool comm_IEC_acq::GPRS_wait_for_data(int k, int& passes, int& waits) {
  const int ch = Active_channel;
  while (Gprs_waiting(ch) == 0) {
    if (GPRS_adjust_request) return false;
    // Handed to the main thread without a wait: what it reads wakes the
    // thread, whose wait below ends then.
    if (GPRS_connected() && !Terminated()) Post_to_main([ch] { Gprs_pull(ch); });
    if (Gprs_waiting(ch) > 0) break;
    ++waits;
    ++passes;
    // The whole read of an answer ends by its bound, octets or not.
    const int wait = Read_101_wait_ms(Data_wait_ms);
    if (wait <= 0) return false;
    if (passes > 1) Wait_event_ms(wait);
    Channel_table[Home_channel].Alive_check = 0;
    if (Terminated()) return false;
    if (Gprs_waiting(ch) == 0 && wait < Data_wait_ms && Read_101_wait_ms(1) <= 0) return false;
    if (Channel().Protocol_code == Protocol_iec_gprs_b && Channel().TC_request && passes > Command_waiting_passes)
      return false;
    Controller_link& l = Link[k];
    if (l.GI_unconfirmed) ++l.GI_unconfirmed_passes;
    if (l.Clock_sent) ++l.Clock_sent_passes;
    // Octets that came during the last wait are not thrown away with it.
    if ((l.No_read_wait || waits > Max_data_waits || passes > Conf.gprs_timeout) && Gprs_waiting(ch) == 0)
      return false;
  }
  Link[k].No_read_wait = 0;
  return true;
}

bool comm_IEC_acq::GPRS_wait_octets(int ms) {
  // On the steady clock, not in the read's passes (which count wake-ups):
  // the quiet behind an answer is what tells it from a late one.
  const int ch = Active_channel;
  const int64_t until = Sys_clock().Steady_ms() + ms;
  for (;;) {
    if (GPRS_adjust_request || !GPRS_connected() || Terminated() || IEC_acq_threads[ch].New_GPRS_connection)
      return false;
    if (Gprs_waiting(ch) > 0) return true;
    // Octets held in the socket while the slot was full come on a pull.
    Post_to_main([ch] { Gprs_pull(ch); });
    const int64_t left = until - Sys_clock().Steady_ms();
    if (left <= 0) return Gprs_waiting(ch) > 0;
    Wait_for_wake(static_cast<int>(left));
  }
}

bool comm_IEC_acq::GPRS_read_medium(uint8_t* buf, int wanted, int k, int& received) {
  received = 0;
  if (GPRS_adjust_request || !GPRS_connected()) {
    Sleep_ms(Not_connected_read_pause_ms);
    return false;
  }
  int passes = 0, waits = 0;
  while (received < wanted) {
    if (Terminated() || GPRS_adjust_request) return false;
    if (!GPRS_wait_for_data(k, passes, waits)) return false;
    received += Gprs_take(Active_channel, buf + received, wanted - received);
  }
  return true;
}

bool comm_IEC_acq::GPRS_send(const uint8_t* frame, int length) {
  if (GPRS_adjust_request || !GPRS_connected()) {
    Sleep_ms(Not_connected_send_pause_ms);
    return false;
  }
  const int ch = Active_channel;
  if (Terminated()) return false;
  // The main thread queues the octets behind anything still being sent.
  bool queued = false;
  Synchronize([&] { queued = Gprs_write(ch, frame, length); });
  return queued;
}

void comm_IEC_acq::GPRS_send_medium(const uint8_t* frame, int length, int k) {
  const bool sent = GPRS_send(frame, length);
  if (sent && Contr(k).KOMMENTAAR == "LLL") Trace_frame(frame, length, 'S');
}

void comm_IEC_acq::GPRS_disconnect() {
  if (GPRS_adjust_request) return;
  if (!Terminated()) {
    const int ch = Active_channel;
    Synchronize([ch] { Gprs_disconnect(ch); });
  }
  Reset_link_state(false);
}
