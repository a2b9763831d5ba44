// FT1.2 frames of the IEC master, the check of received link frames and the
// rules that choose the next request of a controller.
#include <algorithm>
#include <cstring>

#include "codec/FT12.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_updates.h"
#include "core/Protocol_codes.h"
#include "core/State_codes.h"
#include "core/Ticks.h"
#include "core/Settings_file.h"
#include "iec_master/IEC_acq.h"

namespace {
constexpr uint8_t PRM = 0x40;
constexpr uint8_t FCV = 0x10;
constexpr uint8_t FCB = 0x20;
constexpr uint8_t DIR = 0x80;
// The bits 0x20 and 0x10 are used twice: in a frame with PRM set they are FCB and FCV, in one
// without it they are ACD and DFC.
constexpr uint8_t ACD = 0x20;
constexpr uint8_t DFC = 0x10;
constexpr uint8_t Function_mask = 0x0F;

// Function codes of the primary frames.
enum : uint8_t {
  Fc_reset_link = 0,
  Fc_test_link = 2,
  Fc_user_data = 3,
  Fc_user_data_no_reply = 4,
  Fc_reset_fcb = 7,
  Fc_request_status = 9,
  Fc_class_1 = 10,
  Fc_class_2 = 11,
};
// Function codes of the secondary frames.
enum : uint8_t {
  Fc_ack = 0,
  Fc_user_data_answer = 8,
  Fc_no_data = 9,
  Fc_status_of_link = 11,
};
// Function codes a balanced device sends as primary.
enum : uint8_t {
  Fc_device_reset_link = 0,
  Fc_device_reset_process = 1,
  Fc_device_test_link = 2,
  Fc_device_user_data = 3,
  Fc_device_user_data_no_reply = comm_IEC_acq::Fc_no_reply_user_data,
  Fc_device_request_status = 9,
};

// ASDU types and causes built here.
constexpr uint8_t Type_interrogation = 100;
constexpr uint8_t Type_counter_interrogation = 101;
constexpr uint8_t Type_reset_process = 105;
constexpr uint8_t Type_103_gi = 7;
constexpr uint8_t Type_103_disturbance_order = 24;
constexpr uint8_t Type_103_disturbance_ack = 25;
constexpr uint8_t Cause_activation = 6;
constexpr uint8_t Cause_activation_confirmation = 7;
constexpr uint8_t Cause_activation_termination = 10;
constexpr uint8_t Cause_103_gi = 9;
constexpr uint8_t Cause_103_disturbance = 31;
constexpr uint8_t QOI_station = 20;
constexpr uint8_t QOI_read_request = 35;
constexpr uint8_t QCC_general_counters = 0x45;
constexpr uint8_t FUN_global = 255;
constexpr uint8_t Kind_counter = 'e';
// The group interrogations of a parameter read, by Group_read_request 1..3.
constexpr uint8_t Group_read_QOI[4] = {0, 36, 35, 34};

// Device variants (reduced Prot_ver).
constexpr int16_t Variant_class_1_only = 3;
constexpr int16_t Variant_no_class_1 = 66;
constexpr int16_t Variant_clock_once = 96;
constexpr int16_t Variants_below_commands = 101;

// Poll steps with a meaning of their own.
constexpr uint8_t Step_clock_once_done = 99;
// Follows Step_clock_once_done: Cyclic_request raises the step before it looks at it, so 99
// becomes 100 and the counter interrogation is the next cyclic frame.
constexpr uint8_t Step_counter_interrogation = 100;
// One below Step_link_reset, because the step is raised before it is used: the first cyclic call
// after the failure lands on 250 and resets the link.
constexpr uint8_t Step_after_failure = 249;
constexpr uint8_t Step_link_reset = 250;
constexpr uint8_t Step_start_reset_process = 31;
constexpr uint8_t Step_104_start = 7;

// Pauses of the poll rules.
constexpr int Status_missing_pause_ms = 15000;
constexpr int Start_reset_pause_ms = 3000;
}  // namespace

// Slot 1 stands for the whole channel here. Every builder must take the length from this method,
// since it goes into the length octet as well as into the layout.
int comm_IEC_acq::Cause_length() const {
  return (Is_104(1) || Channel().Protocol_code == Protocol_iec_gprs_4) ? 2 : 1;
}

// ----------------------------------------------------------------- FCB

void comm_IEC_acq::Copy_FCB_to_same_address(int k) {
  // The count is cut to Slots so that a larger configured number cannot index past the tables,
  // which are used from 1.
  const int n = std::min<int>(Channel().Controller_count, Slots);
  for (int j = 1; j <= n; ++j)
    if (Contr(j).Link_aadr == Contr(k).Link_aadr) Link[j].FCB_state = Link[k].FCB_state;
}

// With state 0 the next frame that carries FCV goes out with FCB 1, because Toggle_FCB flips
// before it reads. That is what a station expects after a link reset. All slots are cleared, not
// only the controller being reset.
void comm_IEC_acq::Reset_all_FCB() {
  for (int j = 1; j <= Slots; ++j) Link[j].FCB_state = 0;
}

namespace {
// The FCV and toggled FCB bits of a frame that carries them.
uint8_t Toggle_FCB(comm_IEC_acq& t, int k) {
  // The flip happens when the frame is built, not when it is answered. From state 0 the first call
  // gives 0x30 and the next 0x10, so a frame must be built once for each new transmission.
  t.Link[k].FCB_state = t.Link[k].FCB_state ? 0 : 1;
  // Controllers behind one link address are a single station on the line, so their frames must
  // alternate one common bit.
  t.Copy_FCB_to_same_address(k);
  return static_cast<uint8_t>(FCV | (t.Link[k].FCB_state ? FCB : 0));
}

bool Carries_FCV(uint8_t fc) { return fc == Fc_user_data || fc == Fc_class_1 || fc == Fc_class_2; }

int Write_link_address(uint8_t* at, const comm_IEC_acq::Controller_link& l) {
  for (int i = 0; i < l.Link_octets; ++i) at[i] = l.Link_address[i];
  return l.Link_octets;
}

int Put_fixed_frame(uint8_t* f, uint8_t c, const comm_IEC_acq::Controller_link& l) {
  uint32_t address = 0;
  // The low octet comes first: the octets 0x34, 0x12 make the address 0x1234.
  for (int i = 0; i < l.Link_octets; ++i) address |= static_cast<uint32_t>(l.Link_address[i]) << (8 * i);
  return ft12::Build_fixed_frame(f, c, address, l.Link_octets);
}
}  // namespace

// --------------------------------------------------------------- builders

int comm_IEC_acq::Build_fixed_frame(uint8_t fc, int k) {
  uint8_t* f = Send_buffer(k);
  // IEC 104 runs over TCP and has no FT1.2 link frames; length 0 means there is nothing to send.
  if (Is_104(k)) return 0;
  const int16_t pv = Contr(k).Prot_ver;
  // The swap comes before the control octet is made, so callers may ask for class 1 without
  // knowing the device variant.
  if (pv == Variant_no_class_1 && fc == Fc_class_1) fc = Fc_class_2;
  if (Balanced() && (fc == Fc_class_1 || fc == Fc_class_2 || fc == Fc_user_data)) {
    f[0] = 0;  // a balanced device sends its data on its own
    return 0;
  }
  // For class 2 with FCB state 0 this gives 0x40 | 0x0B = 0x4B, and the toggle adds 0x30, so 0x7B
  // is sent; the following class 2 request is 0x5B.
  uint8_t c = static_cast<uint8_t>(PRM | fc);
  if (Carries_FCV(fc) && !Link[k].No_FCB) c |= Toggle_FCB(*this, k);
  if (Balanced() && Channel().Balanced_mode != 1) c |= DIR;
  return Put_fixed_frame(f, c, Link[k]);
}

int32_t comm_IEC_acq::Build_balanced_fixed_frame(uint8_t fc, int k) {
  uint8_t* f = Send_buffer(k);
  uint8_t c;
  if (fc == Fc_test_link) {
    c = static_cast<uint8_t>(PRM | Fc_test_link | Toggle_FCB(*this, k));
  } else {
    // PRM stays clear, which marks the frame as an answer, and the FCB state is left alone because
    // answers carry no FCB.
    c = fc;  // a secondary answer: ACK or status of link
  }
  if (Channel().Balanced_mode != 1) c |= DIR;
  return Put_fixed_frame(f, c, Link[k]);
}

// Writes everything up to the ASDU address and returns the index behind it. The caller must then
// append exactly info_length octets before Close_frame, as the length octets are already fixed
// here. User data also moves the FCB on.
int comm_IEC_acq::Build_variable_frame_header(uint8_t fc, uint8_t type, int k, int info_length, uint8_t cause,
                                              uint8_t vsq) {
  uint8_t* f = Send_buffer(k);
  const Controller_link& l = Link[k];
  uint8_t c = static_cast<uint8_t>(PRM | fc);
  if (Carries_FCV(fc) && !l.No_FCB) c |= Toggle_FCB(*this, k);
  if (Balanced() && Channel().Balanced_mode != 1) c |= DIR;
  // IEC 103 frames are sent with the top bit of the qualifier set, so a count of 1 becomes 0x81.
  if (Is_103(k)) vsq |= 0x80;
  // The 3 covers control octet, type and qualifier; start, length, checksum and end octets are not
  // counted. With one octet each for link address, cause and ASDU address and 3 octets of
  // information, the length is 3 + 1 + 1 + 1 + 3 = 9.
  const int len = 3 + l.Link_octets + Cause_length() + l.ASDU_octets + info_length;
  f[0] = ft12::Variable_start;
  f[1] = f[2] = static_cast<uint8_t>(len);
  f[3] = ft12::Variable_start;
  f[4] = c;
  int at = 5 + Write_link_address(f + 5, l);
  f[at++] = type;
  f[at++] = vsq;
  f[at++] = cause;
  // The second cause octet is the originator address, sent as 0.
  if (Cause_length() == 2) f[at++] = 0;
  for (int i = 0; i < l.ASDU_octets; ++i) f[at++] = l.ASDU_address[i];
  return at;  // the information object starts here
}

namespace {
// Closes a variable frame whose information object ends before `end`.
int32_t Close_frame(uint8_t* f, int end) { return ft12::Close_variable_frame(f, end); }
}  // namespace

// The meaning of `kind` depends on the protocol: for IEC 103 it is the function type octet itself,
// otherwise Kind_counter selects the counter interrogation and any other value the general one.
int32_t comm_IEC_acq::Build_interrogation(int k, uint8_t qualifier, uint8_t cause, uint8_t kind) {
  const int ioa = Link[k].IOA_octets;
  uint8_t* f = Send_buffer(k);
  if (Is_103(k)) {
    // FUN, INF (the rest of the object address octets 0), SCN
    int at = Build_variable_frame_header(Fc_user_data, Type_103_gi, k, std::max(ioa, 2) + 1, cause, 1);
    // An IEC 103 object needs FUN and INF, hence at least 2 octets even when fewer are configured;
    // the header was given the same maximum, and the two must stay equal.
    f[at++] = kind;
    for (int i = 1; i < std::max(ioa, 2); ++i) f[at++] = 0;
    f[at++] = qualifier;
    return Close_frame(f, at);
  }
  const uint8_t type = kind == Kind_counter ? Type_counter_interrogation : Type_interrogation;
  int at = Build_variable_frame_header(Fc_user_data, type, k, ioa + 1, cause, 1);
  for (int i = 0; i < ioa; ++i) f[at++] = 0;
  f[at++] = qualifier;
  return Close_frame(f, at);
}

int32_t comm_IEC_acq::Build_reset_process(uint8_t qrp, int k) {
  const int ioa = Link[k].IOA_octets;
  uint8_t* f = Send_buffer(k);
  int at = Build_variable_frame_header(Fc_user_data, Type_reset_process, k, ioa + 1, Cause_activation, 1);
  for (int i = 0; i < ioa; ++i) f[at++] = 0;
  f[at++] = qrp;
  return Close_frame(f, at);
}

namespace {
// The parameters come as tov, too, but the frame holds too first and tov second. The 4 added to
// the address octets counts these two and the two zero octets.
int32_t Disturbance_frame(comm_IEC_acq& t, uint8_t type, int k, uint8_t fun, uint8_t tov, uint8_t too) {
  const int ioa = std::max<int>(t.Link[k].IOA_octets, 2);
  uint8_t* f = t.Send_buffer(k);
  int at = t.Build_variable_frame_header(Fc_user_data, type, k, ioa + 4, Cause_103_disturbance, 1);
  f[at++] = fun;
  for (int i = 1; i < ioa; ++i) f[at++] = 0;
  f[at++] = too;
  f[at++] = tov;
  f[at++] = 0;
  f[at++] = 0;
  return Close_frame(f, at);
}
}  // namespace

int32_t comm_IEC_acq::Build_disturbance_order(int k, uint8_t fun, uint8_t tov, uint8_t too) {
  return Disturbance_frame(*this, Type_103_disturbance_order, k, fun, tov, too);
}

int32_t comm_IEC_acq::Build_disturbance_ack(int k, uint8_t fun, uint8_t tov, uint8_t too) {
  return Disturbance_frame(*this, Type_103_disturbance_ack, k, fun, tov, too);
}

// Only prepares the answer: it leaves the octets in the send buffer, their number in
// Pending_length and the mark in Answer_due. A frame built for the same controller before the
// answer is sent would overwrite it.
void comm_IEC_acq::Acknowledge_primary_frame(int k) {
  if (Conf.iec_single_character_messages) {
    Send_buffer(k)[0] = ft12::Single_character;
    Link[k].Pending_length = 1;
  } else {
    Link[k].Pending_length = Build_balanced_fixed_frame(Fc_ack, k);
  }
  Answer_due = 1;
}

// Returns the slot, or -1 if none fits, and tells the reason in status: -1 when no slot in use has
// the link address, 0 when the link address is known but not with this common address, otherwise
// the slot's Kontr.
int32_t comm_IEC_acq::Find_controller_by_address(int32_t link, int32_t common, int32_t& status) const {
  status = -1;
  const Channel_record& ch = Channel_table[Leader_channel];
  for (int k = 1; k <= Slots; ++k) {
    const Controller_record& c = ch.Slot[k];
    if (!c.In_use || c.Link_aadr != link) continue;
    status = 0;
    if (c.ASDU_aadr == common) {
      status = c.Kontr;
      return k;
    }
  }
  return -1;
}

// ------------------------------------------------------------ poll rules

void comm_IEC_acq::Link_flags_cleared(int k) {
  // Called before a status request, so that flags found set later come from answers received after
  // it and not from an earlier link.
  Link[k].Link_status_seen = 0;
  Link[k].Link_ack_seen = 0;
}

int32_t comm_IEC_acq::Poll_class(int k, uint8_t fc) { return Build_fixed_frame(fc, k); }

int32_t comm_IEC_acq::Class_rule(int k) {
  const Controller_record& c = Contr(k);
  // These devices are asked for class 1 whatever their ACD bit says, and a noted ACD is left as it
  // is.
  if ((c.TC_operation_type != 0 && c.Prot_ver < Variants_below_commands) || c.Prot_ver == Variant_class_1_only)
    return Poll_class(k, Fc_class_1);
  if (Link[k].ACD_seen) {
    // One announcement pays for one class 1 request. If the device has more class 1 data, the ACD
    // bit of its next answer sets the flag again.
    Link[k].ACD_seen = 0;
    return Poll_class(k, Fc_class_1);
  }
  return Poll_class(k, Fc_class_2);
}

// Returns true when the initialisation has decided this turn, even if length is 0 and nothing is
// sent; false hands the turn to Cyclic_request.
bool comm_IEC_acq::Initialisation_request(int k, int32_t& length) {
  Controller_link& l = Link[k];
  Controller_record& c = Contr(k);
  Channel_record& ch = Channel();
  // A running transfer or command holds the initialisation back, and a failed controller is first
  // asked for its status by Cyclic_request.
  if (!(ch.Conf_timeout == 0 && l.Init_needed && ch.TC_time_count == 0 &&
        (c.Contr_state == State_working || c.Contr_state == State_not_yet_known)))
    return false;
  // The step is raised before the switch, so a case that stores n is followed by case n + 1 on the
  // next call. Storing 0 starts over at case 1.
  ++l.Poll_step;
  l.Failure_reinit = 0;
  // The link steps have no meaning for IEC 104, so its sequence begins at 7 and usually runs 7, 8,
  // 12.
  if (Is_104(k) && l.Poll_step < Step_104_start) l.Poll_step = Step_104_start;
  const bool p104 = Is_104(k);
  const int32_t plain = p104 ? 0 : l.Link_octets + 4;
  auto class_1 = [&] { return p104 ? 0 : Poll_class(k, Fc_class_1); };
  auto class_2 = [&] { return p104 ? 0 : Poll_class(k, Fc_class_2); };
  auto status_request = [&] {
    if (p104) return 0;
    // IEC 103 devices are started with a reset of the FCB instead of a status request, and the
    // link flags are not cleared for it.
    if (Is_103(k)) return Build_fixed_frame(Fc_reset_fcb, k);
    Link_flags_cleared(k);
    return Build_fixed_frame(Fc_request_status, k);
  };
  // Without the acknowledgement of the link reset the sequence starts over.
  auto back_without_ack = [&] {
    if (l.Link_ack_seen) return false;
    // Step 1 makes case 2 follow, which sends the link reset again if the link status has been
    // seen.
    l.Poll_step = 1;
    length = 0;
    return true;
  };
  // The result tells whether the clock frame was built. On false the step has already been set
  // back to 1, so the caller must not overwrite it.
  auto clock_when_acknowledged = [&] {
    if (back_without_ack()) return false;
    length = Build_clock_sync(k);
    l.Clock_sent = 1;
    return true;
  };
  length = plain;
  switch (l.Poll_step) {
    case 1:
      if (Conf.reset_on_startup == 1 || Conf.reset_on_startup == 2) {
        // The configured 1 or 2 is itself the qualifier of the reset. Step 31 then leads to case
        // 32, which waits, asks for the link status and joins the normal sequence at case 2.
        length = Build_reset_process(static_cast<uint8_t>(Conf.reset_on_startup), k);
        l.Poll_step = Step_start_reset_process;
      } else {
        length = status_request();
      }
      break;
    case 2:
      if (l.Link_status_seen) {
        // Cleared before the reset is sent, so that the steps which ask for the acknowledgement
        // see only the answer to this reset.
        l.Link_ack_seen = 0;
        Reset_all_FCB();
        length = p104 ? 0 : Build_fixed_frame(Fc_reset_link, k);
        // A balanced device is not polled for classes, so the sequence jumps to case 7 for the
        // clock or straight to case 12 for the interrogation.
        if (Balanced()) l.Poll_step = c.Aja_korr_J_E ? 6 : 11;
      } else {
        // Without a link status the sequence begins again with a new request, after a pause that
        // holds up the calling thread for 15 seconds.
        l.Poll_step = 0;
        length = 0;
        Sleep_ms(Status_missing_pause_ms);
      }
      break;
    case 3:
      if (!l.Link_alive) {
        l.Poll_step = 1;
        length = 0;
      } else {
        length = class_1();
        // On a dial-up line the polls of cases 4 to 6 are left out; case 7 comes next.
        if (Dial_up) l.Poll_step = 6;
      }
      break;
    case 4: case 6: case 9: case 11:
      length = class_1();
      break;
    case 5: case 10:
      length = class_2();
      break;
    case 7:
      if (c.Aja_korr_J_E) {
        if (clock_when_acknowledged() && Balanced()) l.Poll_step = 11;
      } else {
        length = class_1();
        if (Dial_up || Balanced()) l.Poll_step = 11;
      }
      break;
    case 8:
      length = class_2();
      if (p104) l.Poll_step = 11;
      break;
    case 12:
      if (!back_without_ack()) {
        length = Is_103(k) ? Build_interrogation(k, 0, Cause_103_gi, FUN_global)
                           : Build_interrogation(k, QOI_station, Cause_activation, 0);
        // The initialisation ends once the general interrogation is built, not when it is
        // answered; the GI flags carry on from there and step 0 suits the cyclic polling.
        l.GI_unconfirmed = 1;
        l.GI_active = 1;
        l.Init_needed = 0;
        l.Poll_step = 0;
      }
      break;
    case 26:
      // The code must be read into the frame before it is cleared. Init_needed stays set, so the
      // restarted device goes through the whole sequence from case 1.
      length = Build_reset_process(c.Reset_code, k);
      c.Reset_code = 0;
      l.Init_needed = 1;
      l.Poll_step = 0;
      break;
    case 28:
      if (c.Aja_korr_J_E) {
        clock_when_acknowledged();
      } else {
        length = class_1();
        l.Init_needed = 0;
        l.Poll_step = 0;
      }
      break;
    case 32:
      Sleep_ms(Start_reset_pause_ms);
      length = status_request();
      l.Poll_step = 1;
      break;
    default:
      length = class_1();
      // Step 250 is reached when an initialisation becomes due after a failure had stored 249.
      // Init_needed is kept then, and the sequence starts properly at case 1.
      if (l.Poll_step != Step_link_reset) l.Init_needed = 0;
      l.Poll_step = 0;
      break;
  }
  return true;
}

// The rules are tried in order of priority and the first that applies returns its frame. Moving a
// block changes which traffic waits for which.
int32_t comm_IEC_acq::Cyclic_request(int k) {
  Controller_link& l = Link[k];
  Controller_record& c = Contr(k);
  Channel_record& ch = Channel();
  // Two turns in a row are used: phase 1 sends the activation confirmation, phase 2 the
  // termination, and then the phase is 0 again.
  if (GI_answer_phase == 1 || GI_answer_phase == 2) {
    const uint8_t cause = GI_answer_phase == 1 ? Cause_activation_confirmation : Cause_activation_termination;
    GI_answer_phase = GI_answer_phase == 1 ? 2 : 0;
    return Build_interrogation(k, GI_answer_qualifier, cause, 0);
  }
  if (c.Contr_state == State_failed) {
    int32_t n;
    if (Is_103(k)) {
      n = Build_fixed_frame(Fc_reset_fcb, k);
    } else {
      Link_flags_cleared(k);
      n = Build_fixed_frame(Fc_request_status, k);
    }
    // With an initialisation pending, step 1 lets it continue at case 2 with the link reset;
    // otherwise 249 makes the first cyclic step reset the link without a full initialisation.
    l.Poll_step = l.Init_needed ? 1 : Step_after_failure;
    if (l.Failure_reinit) {
      l.Poll_step = 1;
      l.Init_needed = 1;
    }
    return n;
  }
  // Disturbance orders wait until the general interrogation is over. Each request yields one turn,
  // whatever the phase, and is then cleared.
  if (Disturbance_request && !l.GI_active) {
    int32_t n = 0;
    switch (Disturbance_phase) {
      case 1:
        if (Disturbance_select) {
          // The selection is sent once; further requests in phase 1 only poll class 1 to fetch the
          // device's answer.
          n = Build_disturbance_order(k, Disturbance_FUN, 1, 1);
          Disturbance_select = 0;
        } else {
          n = Poll_class(k, Fc_class_1);
        }
        break;
      case 2: n = Build_disturbance_order(k, Disturbance_FUN, 1, 2); break;
      case 3: n = Build_disturbance_order(k, Disturbance_FUN, 1, 16); break;
      case 4: n = Build_disturbance_ack(k, Disturbance_FUN, 1, 68); break;
      default: break;
    }
    Disturbance_request = 0;
    return n;
  }
  // A command taken goes before a tool's next frame and before the polls
  // that wait for a frame's confirmation: its answers are told from the
  // parameter answers by their type and address, and a switching order
  // waits for no parameter word.
  if (ch.TC_time_count != 0 && Command_phase > Command_phase_sent && Command_still_held())
    return Build_command_sequence(k);
  if (ch.Conf_timeout != 0 && k == Transfer_controller) {
    if (Group_read_request >= 1 && Group_read_request <= 3) {
      // Until a read given up unconfirmed just before is known to be
      // confirmed, refused or lost, a confirmation could be either's: the
      // device is asked for class 1 meanwhile.
      if (Group_read_waits(k)) {
        l.Poll_step = 0;
        return Poll_class(k, Fc_class_1);
      }
      const int32_t n = Build_interrogation(k, Group_read_QOI[Group_read_request], Cause_activation, 0);
      l.Group_read_sent[0] = 1;
      Group_read_out(k);
      Group_read_request = 0;
      return n;
    }
    const int32_t n = Build_parameter_transfer(k);
    // A negative result means the transfer has no claim on this turn and the rules below go on; 0
    // is a valid result that sends nothing.
    if (n >= 0) return n;
  }
  if (ch.TC_time_count != 0) return Build_command_sequence(k);
  // The command did not go out in time: the time-out freed its slot, and
  // the command in hand goes with it.
  if (Command_phase != 0 && !Command_still_held()) Command_controller = Command_phase = 0;
  if (c.Read_request) {
    c.Read_request = 0;
    l.Read_request_sent[0] = 1;
    return Build_interrogation(k, QOI_read_request, Cause_activation, 0);
  }
  if (Is_104(k)) return 0;
  if (ch.Conf_timeout != 0 && KV8_transfer_active) {
    l.Poll_step = 0;
    return Poll_class(k, Fc_class_1);
  }
  IEC_acq_slot& entry = IEC_acq_threads[Home_channel];
  if (c.Prot_ver == Variant_clock_once && entry.Clock_once[Current_controller]) {
    const int32_t n = Build_clock_sync(k);
    l.Clock_sent = 1;
    // The counter interrogation of step 100 follows this clock frame if no earlier rule takes the
    // turn; step 101 then falls to the default and returns to 0.
    l.Poll_step = Step_clock_once_done;
    entry.Clock_once[Current_controller] = 0;
    return n;
  }
  ++l.Poll_step;
  int32_t n = 0;
  bool link_reset = false;
  auto missing_link = [&] {
    l.Init_needed = 1;
    l.Poll_step = 0;
  };
  // In normal running the steps alternate between 1 and 2: step 1 polls at once, step 2 first
  // checks that the link is still established.
  switch (l.Poll_step) {
    case 1:
      if (c.Prot_ver == Variant_class_1_only || l.ACD_seen || ch.Duplex_C) {
        l.ACD_seen = 0;
        n = Poll_class(k, Fc_class_1);
      } else {
        n = Poll_class(k, Fc_class_2);
      }
      break;
    case 2:
      // Without both flags the link was not set up completely, so nothing is sent and the next
      // turns run the initialisation.
      if (!l.Link_status_seen || !l.Link_ack_seen) {
        missing_link();
        return 0;
      }
      n = Class_rule(k);
      l.Poll_step = 0;
      break;
    case Step_counter_interrogation:
      n = Build_interrogation(k, QCC_general_counters, Cause_activation, Kind_counter);
      break;
    case Step_link_reset:
      if (!l.Link_status_seen) {
        missing_link();
        return 0;
      }
      l.Link_ack_seen = 0;
      l.Poll_step = 0;
      Reset_all_FCB();
      n = Build_fixed_frame(Fc_reset_link, k);
      link_reset = true;
      break;
    default:
      n = Class_rule(k);
      l.Poll_step = 0;
      break;
  }
  // The link reset is the only frame of these steps a balanced channel sends. The start octet is
  // cleared so that no built frame remains in the buffer.
  if (Balanced() && !link_reset) {
    Send_buffer(k)[0] = 0;
    return 0;
  }
  return n;
}

int32_t comm_IEC_acq::Build_next_request(int k) {
  if (k < 1 || k > Slots) return 0;
  Channel_record& ch = Channel();
  Take_new_GPRS_connection();
  if (GPRS_channel() && (GPRS_adjust_request || !GPRS_connected())) return 0;
  if (TCP_channel() && ((Is_104(k) && !ch.Data_transfer_on) || (!Is_104(1) && !Client_101_connected())))
    return 0;
  // The channel's transfer time ran out with a write in flight: no frame of
  // it goes out any more (the initialisation that waited for it may go
  // first), so it ends here, at the frame left unconfirmed.
  if (ch.Conf_timeout == 0 && Transfer_index != 0 && !Module_read_active)
    End_parameter_write(Parameter_verdict::Unconfirmed);
  Controller_link& l = Link[k];
  // DFC says the device cannot take more data, so only class 1 is requested and the step stands
  // still until an answer without DFC, or a single character, clears the flag.
  if (l.DFC_seen && ch.Protocol_code != Protocol_iec_gprs_b && l.Poll_step > 1) return Poll_class(k, Fc_class_1);
  int32_t length = 0;
  if (Initialisation_request(k, length)) return length;
  return Cyclic_request(k);
}

// ------------------------------------------------------- link-frame check

bool comm_IEC_acq::Process_link_frame(int k) {
  // False means the octets are not a valid frame of this controller; in that case no link state
  // has been changed.
  if (k < 1 || k > Slots || Rx0_count < 1) return false;
  Controller_link& l = Link[k];
  Controller_record& c = Contr(k);
  Channel_record& ch = Channel();
  uint8_t C = 0;
  bool variable = false;
  switch (Rx0[0]) {
    case ft12::Fixed_start: {
      // 0x10 C A.. CS 0x16 over both buffers
      uint8_t f[8] = {};
      // Start, control, checksum and end octets make 4, so a one-octet link address gives a frame
      // of 5 octets.
      const int total = l.Link_octets + 4;
      int n = 0;
      for (int i = 0; i < Rx0_count && n < total; ++i) f[n++] = Rx0[i];
      for (int i = 0; i < Rx1_count && n < total; ++i) f[n++] = Rx1[i];
      if (n != total || f[total - 1] != ft12::End) return false;
      if (ft12::Checksum(f + 1, 1 + l.Link_octets) != f[2 + l.Link_octets]) return false;
      int32_t address = 0;
      for (int i = 0; i < l.Link_octets; ++i) address |= static_cast<int32_t>(f[2 + i]) << (8 * i);
      // Without address octets the assembled value is 0 and is compared with 0, so the configured
      // address plays no part.
      if (address != (l.Link_octets ? c.Link_aadr : 0)) return false;
      C = f[1];
      break;
    }
    case ft12::Variable_start: {
      // Both length octets equal, the second start, the checksum and the
      // end octet: anything else is not a frame of this line.
      if (Rx0_count != 5) return false;
      const int L = Rx0[1];
      if (Rx0[2] != L || Rx0[3] != ft12::Variable_start || L < 1 + l.Link_octets) return false;
      // The control octet is already in Rx0, so Rx1 holds L - 1 octets of the body plus checksum
      // and end. For L = 9 that is 10 octets, with the checksum at index 8 and the end at 9.
      if (Rx1_count != L + 1) return false;
      // The checksum starts at the control octet, which lies in the other buffer and is added by
      // hand.
      const uint8_t sum = static_cast<uint8_t>(Rx0[4] + ft12::Checksum(Rx1, L - 1));
      if (sum != Rx1[L - 1] || Rx1[L] != ft12::End) return false;
      int32_t address = 0;
      for (int i = 0; i < l.Link_octets; ++i) address |= static_cast<int32_t>(Rx1[i]) << (8 * i);
      if (address != (l.Link_octets ? c.Link_aadr : 0)) return false;
      C = Rx0[4];
      variable = true;
      break;
    }
    case ft12::Single_character:
    case 0xA2:
      // A single character is handled below as an acknowledgement: with C = 0 it counts as a
      // secondary frame with function 0 and sets Link_ack_seen.
      C = 0;
      l.DFC_seen = 0;
      break;
    default:
      return false;
  }
  const bool primary = (C & PRM) != 0;
  if (!Balanced()) {
    if (C & ACD) l.ACD_seen = 1;
    if (c.Prot_ver == 6) {
      // For this variant an announcement directly after one already noted is dropped. With ACD set
      // in every answer the flag goes 1, 0, 1, so class 2 gets its turn in between.
      if (l.ACD_seen && l.Previous_ACD) l.ACD_seen = 0;
      l.Previous_ACD = l.ACD_seen;
    }
  }
  const uint8_t fc = C & Function_mask;
  if (!primary) {
    l.DFC_seen = (C & DFC) ? 1 : 0;
    if (fc == Fc_ack) l.Link_ack_seen = 1;
    if (fc == Fc_status_of_link) l.Link_status_seen = 1;
  }
  // A balanced device repeats a frame whose acknowledgement it missed with
  // the same FCB (IEC 60870-5-2): it is acknowledged again and not taken
  // twice.
  bool repeated = false;
  if (Balanced() && primary && (C & FCV)) {
    const uint8_t fcb = (C & FCB) ? 1 : 0;
    // Until a first FCB has been noted nothing counts as repeated, otherwise the first frame of a
    // device could be lost.
    repeated = l.Device_FCB_known && fcb == l.Device_FCB;
    l.Device_FCB = fcb;
    l.Device_FCB_known = 1;
  }
  if (repeated && variable && fc == Fc_device_user_data) {
    Acknowledge_primary_frame(k);
  } else if (variable && (fc == Fc_user_data_answer ||
                          (Balanced() && (fc == Fc_device_user_data || fc == Fc_device_user_data_no_reply)))) {
    Process_ASDU(fc, k);
  }
  if (!primary) {
    // Counts answers in a row that bring no data and announce none; any other answer of a
    // secondary station sets the count back to 0.
    if (fc == Fc_no_data && !l.ACD_seen)
      c.Failed_polls = static_cast<uint8_t>(c.Failed_polls + 1);
    else
      c.Failed_polls = 0;
  }
  c.Answered_in_call = 1;
  if (Dial_up) Set_BI_status_object(c.RIKKE_BI_IEC_S, 0);
  if (Balanced() && primary) {
    auto acknowledge = [&] { Acknowledge_primary_frame(k); };
    switch (fc) {
      case Fc_device_reset_link:
        l.DFC_seen = 0;
        // After its link reset the device may begin with either FCB value, so the old one must not
        // be compared.
        l.Device_FCB_known = 0;
        ch.Link_countdown = 3;
        acknowledge();
        break;
      case Fc_device_reset_process:
      case Fc_device_test_link:
        acknowledge();
        break;
      case Fc_device_request_status:
        l.Pending_length = Build_balanced_fixed_frame(Fc_status_of_link, k);
        Answer_due = 1;
        break;
      // User data ends here: a repeated frame has been acknowledged above, and a new one has gone
      // to Process_ASDU.
      default:
        break;
    }
  }
  return true;
}
