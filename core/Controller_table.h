// The controller slots of the channels: one polled device each, loaded from
// Kontr into slots 1 to 32 of its channel. A slot is also where a command
// source hands a command to the channel's acquisition thread and where that
// thread keeps the device's state and statistics.
#pragma once
#include <cstdint>
#include <string>

#include "core/Shared.h"
#include "core/State_codes.h"
#include "platform/Time_record.h"

// How long a command waits for a leftover operation of the slot before it
// clears it.
constexpr int Leftover_operation_wait_ms = 3000;

struct Controller_record {
  // Configuration (written only by the loader while no thread runs).
  int16_t Kontr = 0;
  uint8_t In_use = 0;
  // PROT_VER as configured (after the loader's IEC-104 variant mapping).
  // The IEC master reduces it into Prot_ver at every start of its thread, so
  // a thread restarted without a reload reduces the same value again.
  int16_t Configured_prot_ver = 0;
  int16_t Prot_ver = 0;
  uint8_t Variant_104 = 0;
  uint8_t Link_aadr_pikkus = 0;
  int16_t ASDU_aadr_pikkus = 0;
  uint8_t Inf_Obj_aadr_pikkus = 0;
  int32_t Link_aadr = 0;
  int32_t ASDU_aadr = 0;
  int32_t Retr_aadr = 0;
  uint8_t Aja_korr_J_E = 0;
  int32_t Aja_aadr = 0;
  // Command slot, handed between the command source and the executing side
  // only through core/Command_hand_over.h: the fields are written by the side
  // that holds the slot, TC_operation_type by compare-exchange.
  int32_t TC_object = 0;
  int16_t TC_position = 0;
  float TC_value = 0;
  Shared<uint16_t> TC_operation_type;
  int32_t TC_output_kind = 0;
  int32_t TC_object_id = 0;
  std::string TC_object_name;
  // State and statistics (the channel's thread writes, others read).
  Shared<float> Request_count;
  Shared<uint16_t> Error_count;
  Shared<uint8_t> Contr_state{State_not_yet_known};
  Shared<uint8_t> Suspect;
  Shared<Date_time> Error_reset_time;
  Shared<uint8_t> Fail_flags;
  Shared<uint8_t> Failure_report_state;
  // Answers that came after their exchange was given up and were dropped
  // (lines whose answers carry no transaction number).
  Shared<uint32_t> Late_answers;
  // Connections closed because the peer did not fall quiet for a drain
  // within its bound.
  Shared<uint32_t> Busy_line_closes;
  // Reads of an answer cut at their bound with the answer not yet whole (a
  // peer that trickles, or keeps a frame open).
  Shared<uint32_t> Reads_cut;
  // Replies that came whole in length but were refused (a wrong sum or
  // function code): the line garbles them.
  Shared<uint32_t> Refused_replies;
  uint8_t Protocol_work_area[32] = {};
  uint8_t Ralvo_aadr = 0;
  uint8_t Oleku_TS = 0;
  int32_t Oleku_BI_IEC_S = 0;
  uint8_t Juhtim_kanal = 0;
  Shared<uint8_t> Control_channel;
  Shared<uint8_t> GI_request;
  Shared<uint8_t> GI_done;
  Shared<uint8_t> Conf_ack;
  Shared<uint8_t> Reset_code;
  std::string KOMMENTAAR;
  Shared<uint8_t> Failed_polls;
  Shared<uint8_t> Answered_in_call;
  uint8_t RIKKE_TS = 0;
  int32_t RIKKE_BI_IEC_S = 0;
  Shared<uint8_t> Read_request;
  // Reply lengths and counts of a Ralvo device type, written by the Ralvo
  // field thread at each reset of its channel (0: the kind is not polled).
  uint8_t Analog_groups = 0;
  uint8_t Status_reply_length = 0;
  uint8_t Analog_reply_length = 0;
  uint8_t Counter_reply_length = 0;
  uint8_t Increment_reply_length = 0;
  uint8_t Command_reply_length = 0;
  uint8_t Event_reply_length = 0;
  int16_t Event_sequence_span = 0;
};

// The device variant that PROT_VER names once its extra-poll and no-FCB
// digits are taken off (its last three digits): 13104 and 1104 are IEC-104
// devices like 104.
constexpr int16_t Reduced_prot_ver(int16_t configured) {
  return configured >= 1000 ? static_cast<int16_t>(configured % 1000) : configured;
}

// An answer of controller slot `slot` of `channel` came after its exchange
// had been given up and was dropped unread: counted in the slot's
// Late_answers and logged with the channel and the controller's Kontr.
// The channel's thread.
void Note_late_answer(int channel, int slot);
// A frame that answers no request waited for (garbage, a bad check
// sequence, a wrong function or length, a frame of a controller that owes
// nothing) was dropped: logged as what it is, with the channel and the
// controller's Kontr (no late answer: Late_answers is not counted). The
// channel's thread.
void Note_other_answer(int channel, int slot);
// The peer of controller slot `slot` of `channel` kept sending through a
// drain's whole bound, so the connection is closed: counted in the slot's
// Busy_line_closes and logged with the channel and the controller's Kontr.
// The channel's thread, which closes the connection.
void Note_busy_line_closed(int channel, int slot);
// The read of an answer of controller slot `slot` of `channel` reached its
// bound with the answer not yet whole and was given up: counted in the
// slot's Reads_cut and logged with the channel and the controller's Kontr.
// The channel's thread, which then brings its line back in step.
void Note_read_cut(int channel, int slot);
// The time bound of a drain whose quiet time is quiet_ms: a few quiet
// periods, enough for a late answer and the repeats behind it.
constexpr int Drain_quiet_periods = 4;
constexpr int Drain_bound_ms(int quiet_ms) { return Drain_quiet_periods * quiet_ms; }

// Fills the slots of the channel table from Kontr.
void Load_controllers();
// Writes each channel's Controller_count back into KONTROLLEREID of Kanal.
void Update_controller_counts();
// Restores the statistics from "Cnt_errs.pfl" of the data folder.
void Load_comm_errors();
