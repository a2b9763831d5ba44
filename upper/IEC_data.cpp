#include "upper/IEC_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/Channel_table.h"
#include "core/Command_codes.h"
#include "core/Command_hand_over.h"
#include "core/Control_authority.h"
#include "core/Object_updates.h"
#include "core/Settings_file.h"
#include "core/Ticks.h"
#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Event_ring.h"
#include "core/Gen_interrogation.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/State_codes.h"
#include "core/Upper_channel_table.h"
#include "core/Hand_over.h"
#include "core/Threads.h"
#include "codec/FT12.h"
#include "platform/Clock.h"
#include "upper/IEC_com.h"

std::atomic<int> Parse_ASDU_calls{0};
std::atomic<int> Send_data_calls{0};

namespace {

// An ASDU is closed once it has passed this many frame octets.
constexpr int Frame_bound = 230;
// The ASDU starts behind 0x68 L L 0x68 C and the link address.
int Asdu_start(const comm_IEC_retr& t) { return 5 + t.Link_octets; }
// The station's control field: user data, from the secondary station.
constexpr uint8_t Control_user_data = 0x08;
constexpr uint8_t Control_ACD = 0x20;

constexpr uint8_t
  M_SP_NA_1 = 1, M_SP_TA_1 = 2, M_DP_NA_1 = 3, M_DP_TA_1 = 4, M_ST_NA_1 = 5, M_ST_TA_1 = 6,
  M_ME_NA_1 = 9, M_ME_TA_1 = 10, M_ME_NB_1 = 11, M_ME_TB_1 = 12, M_ME_NC_1 = 13, M_ME_TC_1 = 14,
  M_IT_NA_1 = 15, M_IT_TA_1 = 16, M_SP_TB_1 = 30, M_DP_TB_1 = 31, M_ST_TB_1 = 32, M_ME_TD_1 = 34,
  M_ME_TE_1 = 35, M_ME_TF_1 = 36, M_IT_TB_1 = 37, M_EI_NA_1 = 70,
  C_SC_NA_1 = 45, C_DC_NA_1 = 46, C_SE_NA_1 = 48, C_SE_NB_1 = 49, C_SE_NC_1 = 50,
  C_SC_TA_1 = 58, C_DC_TA_1 = 59, C_SE_TA_1 = 61, C_SE_TB_1 = 62, C_SE_TC_1 = 63,
  C_IC_NA_1 = 100, C_CI_NA_1 = 101, C_RD_NA_1 = 102, C_CS_NA_1 = 103, C_TS_TA_1 = 107;

// Causes of transmission the station sends.
constexpr uint8_t Cot_requested = 5, Cot_act_con = 7, Cot_act_term = 10, Cot_counter_general = 37,
                  Cot_unknown_ioa = 47;
// The request of a counter interrogation's qualifier (QCC bits 0..5): groups
// 1..4 and the general one; bits 6..7 ask for a freeze or a reset.
constexpr uint8_t Rqt_general = 5, Qcc_request_mask = 0x3F;
constexpr int Cp56_octets = 7;

bool Long_time_variant(uint8_t prot_ver) {
  return prot_ver == 6 || prot_ver == 7 || prot_ver == 12 || prot_ver == 13 || prot_ver == 104;
}
bool UTC_variant(const Upper_channel_record& up) {
  return up.Variant_104 == 107 || up.Variant_104 == 108 || (up.PROT_VER >= 10 && up.PROT_VER <= 13);
}

// The ASDU type a stored slot type goes out as; 0 for a type not sent.
uint8_t Sent_type(uint8_t stored, uint8_t prot_ver) {
  const bool l = Long_time_variant(prot_ver);
  switch (stored) {
    case M_SP_NA_1: case M_DP_NA_1: case M_ST_NA_1: case M_ME_NA_1: case M_ME_NB_1: case M_ME_NC_1:
    case M_IT_NA_1: case M_SP_TB_1: case M_DP_TB_1: case M_ST_TB_1: case M_ME_TD_1: case M_ME_TE_1:
    case M_ME_TF_1: case M_IT_TB_1: return stored;
    case M_SP_TA_1: return l ? M_SP_TB_1 : stored;
    case M_DP_TA_1: return l ? M_DP_TB_1 : stored;
    case M_ST_TA_1: return l ? M_ST_TB_1 : stored;
    case M_ME_TA_1: return l ? M_ME_TD_1 : stored;
    case M_ME_TB_1: return l ? M_ME_TE_1 : stored;
    case M_ME_TC_1: return l ? M_ME_TF_1 : stored;
    case M_IT_TA_1: return l ? M_IT_TB_1 : stored;
    default: return 0;
  }
}
bool Short_time(uint8_t type) { return type == 2 || type == 4 || type == 6 || type == 10 || type == 12 || type == 14 || type == 16; }
bool Long_time(uint8_t type) { return type >= 30 && type <= 37; }
bool Analog_slot(uint8_t type) { return type == 9 || type == 10 || type == 11 || type == 13; }

int64_t Round_even(double v, double lo, double hi) {
  if (!(v == v)) return 0;  // NaN
  const double r = std::nearbyint(v);
  return static_cast<int64_t>(r < lo ? lo : r > hi ? hi : r);
}

bool Routed(const Object_record& o, uint8_t kanal) {
  const uint16_t k[5] = {o.YT_KONTR_1, o.YT_KONTR_2, o.YT_KONTR_3, o.YT_KONTR_4, o.YT_KONTR_5};
  for (uint16_t v : k)
    if (v <= 255 && v == kanal) return true;
  return false;
}

uint8_t Next_slot(uint8_t s) { return s >= 1 && s < Ring_slots ? static_cast<uint8_t>(s + 1) : uint8_t{1}; }
uint8_t Prev_slot(uint8_t s) { return s > 1 && s <= Ring_slots ? static_cast<uint8_t>(s - 1) : uint8_t{Ring_slots}; }
int32_t Prev_pos(int32_t p) { return p > 1 && p <= Event_ring_size ? p - 1 : Event_ring_size; }

// One ASDU being written into the thread's Answer_frame.
// A frame given in place of the Answer_frame (as large) is built without
// touching the frame that may be waiting to go.
class Asdu_writer {
 public:
  explicit Asdu_writer(comm_IEC_retr& t, uint8_t* frame = nullptr)
      : t_(t), up_(Upper_channel_table[t.Upper_no]), f_(frame ? frame : t.Answer_frame) {
    pos_ = Asdu_start(t) + 2 + t.Cot_octets + t.CA_octets;
  }
  void Put8(uint32_t v) {
    if (pos_ < static_cast<int>(sizeof t_.Answer_frame) - 2) f_[pos_++] = static_cast<uint8_t>(v);
  }
  void Put(uint32_t v, int octets) {
    for (int i = 0; i < octets; ++i) Put8(v >> (8 * i));
  }
  void Put_IOA(int32_t a) { Put(static_cast<uint32_t>(a), t_.IOA_octets); }
  void Put_time(const Slot_time& s, bool seven) {
    Put(s.Milliseconds, 2);
    Put8((s.Minute & 0x3F) | (s.Source == Slot_source_invalid ? 0x80 : 0));
    if (!seven) return;
    int hour = s.Hour & 0x1F, day = s.Day & 0x1F, month = s.Month & 0x0F, year = s.Year & 0x7F;
    if (UTC_variant(up_))
      To_UTC(hour, day, month, year, Current_time_record.Get().wYear / 100, UTC_hour_offset.load());
    Put8(static_cast<uint32_t>(hour));
    Put8(static_cast<uint32_t>(day));
    Put8(static_cast<uint32_t>(month));
    Put8(static_cast<uint32_t>(year));
  }
  int Pos() const { return pos_; }
  void Rewind(int p) { pos_ = p; }
  bool Full() const { return pos_ > Frame_bound; }
  // The head, the checksum and the end octet around the objects written;
  // the frame's length.
  int Finish(uint8_t type, uint8_t cause, int count, uint8_t originator = 0) {
    uint8_t* f = f_;
    const int end = pos_;
    // On the serial link ACD tells the centre whether class 1 data wait
    // behind this frame; in IEC-104 mode the field gives way to the APCI.
    f[4] = Control_user_data;
    if (f == t_.Answer_frame && t_.Serial_mode() && Class1_routed_waiting(t_)) f[4] |= Control_ACD;
    int p = 5;
    for (int i = 0; i < t_.Link_octets; ++i) f[p++] = static_cast<uint8_t>(static_cast<uint32_t>(up_.LINK_AADR) >> (8 * i));
    f[p++] = type;
    f[p++] = static_cast<uint8_t>(count & 0x7F);
    f[p++] = cause;
    if (t_.Cot_octets == 2) f[p++] = originator;
    for (int i = 0; i < t_.CA_octets; ++i) f[p++] = static_cast<uint8_t>(static_cast<uint32_t>(up_.ASDU_AADR) >> (8 * i));
    const int n = ft12::Close_variable_frame(f, end);
    if (f == t_.Answer_frame) t_.Answer_length = static_cast<int16_t>(n);
    return n;
  }

 private:
  comm_IEC_retr& t_;
  const Upper_channel_record& up_;
  uint8_t* f_;
  int pos_;
};

uint8_t Slot_cause(const Upper_channel_record& up, const Object_record& o, const Ring_slot& s) {
  if (up.PROT_VER == 128 && s.cause == 3 && o.Status_object_flag) return 1;
  return s.cause;
}

// The information object of one slot; false when the slot is not sent.
// A channel that takes only values that differ compares with the value
// last sent to its group, by interrogation or spontaneously: a slot equal to
// what the centre already holds stays back.
bool Encode_value(Asdu_writer& w, const Upper_channel_record& up, int group, Object_record& o, const Ring_slot& s,
                  uint8_t type, uint8_t cause, bool not_topical, bool interrogation) {
  uint8_t q = static_cast<uint8_t>(s.quality & 0xFF);
  if (!interrogation && up.PROT_VER != 128 && (q & 0x08)) return false;
  Upper_sent_value& sent = o.Upper_sent[group];
  if (!interrogation && up.PROT_VER != 128 && up.Changed_only == 111 && sent.value.load() == s.value &&
      sent.quality.load() == q)
    return false;
  const uint8_t q_sent = q;
  if (not_topical) q |= 0x40;
  if (up.PROT_VER == 128 && cause != 3) q |= 0x08;
  w.Put_IOA(o.YT_OBJ);
  switch (type) {
    case M_SP_NA_1: case M_SP_TA_1: case M_SP_TB_1:
      w.Put8((static_cast<uint32_t>(Round_even(s.value - 1, 0, 3)) & 0x03) | (q & 0xFC));
      break;
    case M_DP_NA_1: case M_DP_TA_1: case M_DP_TB_1:
      w.Put8((static_cast<uint32_t>(Round_even(s.value, 0, 3)) & 0x03) | (q & 0xFC));
      break;
    case M_ST_NA_1: case M_ST_TA_1: case M_ST_TB_1:
      w.Put8(static_cast<uint32_t>(Round_even(s.value, -64, 63)) & 0x7F);
      w.Put8(q);
      break;
    case M_ME_NA_1: case M_ME_TA_1: case M_ME_TD_1:
      w.Put(static_cast<uint32_t>(Round_even(s.value * 32767.0, -32768, 32767)), 2);
      w.Put8(q);
      break;
    case M_ME_NB_1: case M_ME_TB_1: case M_ME_TE_1:
      w.Put(static_cast<uint32_t>(Round_even(s.value, -32768, 32767)), 2);
      w.Put8(q);
      break;
    case M_ME_NC_1: case M_ME_TC_1: case M_ME_TF_1: {
      const float f = static_cast<float>(s.value);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      w.Put(bits, 4);
      w.Put8(q);
      break;
    }
    case M_IT_NA_1: case M_IT_TA_1: case M_IT_TB_1:
      w.Put(static_cast<uint32_t>(Round_even(s.value, -2147483648.0, 2147483647.0)), 4);
      // The counter's fifth octet is no quality descriptor: its 0x40 means
      // "adjusted" and its low bits are the sequence number. A counter
      // without a current value or an invalid one goes out invalid.
      w.Put8(up.PROT_VER == 128 ? q : (q & 0xC0) ? 0x80 : 0x00);
      break;
    default: return false;
  }
  if (Short_time(type)) w.Put_time(s.time, false);
  if (Long_time(type)) w.Put_time(s.time, true);
  sent.value = s.value;
  sent.quality = q_sent;
  return true;
}

// Where the spontaneous walk starts; -1 when nothing goes out now (only
// analog changes wait while a general interrogation runs).
int32_t Skip_older_analogs(comm_IEC_retr& t, int32_t read_pos, int32_t write_pos) {
  const int g = t.Group_no;
  int32_t p = read_pos;
  for (int32_t n = 0; n < Event_ring_size && p != write_pos; ++n) {
    p = Event_ring_next(p);
    const int32_t e = Event_ring[p];
    if (Is_time_mark_entry(e)) return read_pos;
    Object_record* o = Object_at(e);
    if (!o) continue;
    const uint8_t newest = o->Newest_slot;
    const uint8_t read = o->Upper_read_slot[g];
    if (read == newest) continue;
    const uint8_t cand = Next_slot(read);
    if (!Analog_slot(o->Object_value_ring.Type_id[cand])) return Prev_pos(p);
    bool all = true;
    for (uint8_t s = cand; s != newest; s = Next_slot(s))
      if (!Analog_slot(o->Object_value_ring.Type_id[Next_slot(s)])) all = false;
    if (all && cand != newest) o->Upper_read_slot[g] = Prev_slot(newest);
  }
  return t.GI_running ? -1 : read_pos;
}

// The group has read the object up to the slot it saw as the newest. A
// writer may store a newer value meanwhile and set the flag just before it
// is cleared here: the second look at Newest_slot finds that value and keeps
// the flag, so its event in the ring is not passed over.
void Clear_pending(Object_record& o, int g, uint8_t seen_newest) {
  o.Upper_pending[g].store_in_order(0);
  if (o.Newest_slot.load_in_order() != seen_newest) o.Upper_pending[g].store_in_order(1);
}

bool Send_spontaneous(comm_IEC_retr& t) {
  const int g = t.Group_no;
  const Upper_channel_record& up = Upper_channel_table[t.Upper_no];
  const uint8_t kanal = Upper_channel_table[g].Kanal;
  Upper_channel_record& gr = Upper_channel_table[g];
  const int32_t read_pos = gr.Ring_read_pos;
  const int32_t write_pos = Event_ring_write_index;
  if (read_pos == write_pos) return false;
  const int32_t start = Skip_older_analogs(t, read_pos, write_pos);
  if (start < 0) return false;
  bool held = start != read_pos;
  int32_t new_pos = 0;  // where Ring_read_pos goes; 0 keeps it
  Asdu_writer w(t);
  uint8_t type = 0, cause = 0;
  int count = 0, taken = 0;
  int32_t p = start;
  for (int32_t n = 0; n < Event_ring_size && p != write_pos && !w.Full(); ++n) {
    p = Event_ring_next(p);
    const int32_t e = Event_ring[p];
    if (Is_time_mark_entry(e)) {
      if (type != 0 || held) {
        if (!held) new_pos = Prev_pos(p);
        held = true;
        break;
      }
      // The mark becomes a clock message only once the position is ours.
      held = true;
      Slot_time mark;
      if (!Event_ring_advance_read_pos(g, read_pos, p) || !Event_ring_take_time_mark(g, mark)) return false;
      w.Put_IOA(0);
      w.Put_time(mark, true);
      w.Finish(C_CS_NA_1, 3, 1);
      return true;
    }
    Object_record* o = Object_at(e);
    if (!o) continue;
    const uint8_t newest = o->Newest_slot;
    if (o->Upper_read_slot[g] == newest) Clear_pending(*o, g, newest);
    if (!o->Upper_pending[g] || !Routed(*o, kanal)) continue;
    const uint8_t cand = Next_slot(o->Upper_read_slot[g]);
    const Ring_slot s = o->Object_value_ring.Get(cand);
    const uint8_t ct = Sent_type(s.type_id, up.PROT_VER);
    const uint8_t cc = Slot_cause(up, *o, s);
    auto mark_read = [&] {
      o->Upper_read_slot[g] = cand;
      if (cand == newest) Clear_pending(*o, g, newest);
    };
    if (type == 0) {
      if (ct == 0 || cc >= 20) {
        mark_read();
        continue;
      }
      type = ct;
      cause = cc;
    }
    if (ct == type && cc == cause) {
      mark_read();
      ++taken;
      if (Encode_value(w, up, g, *o, s, type, cause, false, false)) ++count;
    } else if (!held) {
      new_pos = Prev_pos(p);
      held = true;
    }
  }
  if (taken > 0) gr.Ring_overflow = 0;
  if (!held) new_pos = p;
  if (new_pos != 0 && new_pos != read_pos) Event_ring_advance_read_pos(g, read_pos, new_pos);
  if (count == 0) return false;
  w.Finish(type, cause, count);
  return true;
}

void Send_GI_answer(comm_IEC_retr& t, char which) {
  Asdu_writer w(t);
  w.Put_IOA(0);
  w.Put8(t.GI_qualifier);
  w.Finish(C_IC_NA_1, which == 'S' ? 7 : 10, 1, t.GI_originator);
}

// The ASDU type without time that answers for an object in an interrogation;
// 0 for object types outside it.
uint8_t GI_type(const Object_record& o) {
  const uint8_t cur = o.Cur_type_id;
  const uint8_t tu = o.TUUP;
  if (tu == Type_AI) {
    switch (cur) {
      case 9: case 10: case 34: return M_ME_NA_1;
      case 11: case 12: case 35: return M_ME_NB_1;
      case 13: case 14: case 36: return M_ME_NC_1;
      case 5: case 6: case 32: return M_ST_NA_1;
      default: break;
    }
    switch (cur) {
      case 1: case 2: case 30: return M_SP_NA_1;
      case 3: case 4: case 31: return M_DP_NA_1;
      case 15: case 16: case 37: return M_IT_NA_1;
      default: return M_ME_NA_1;
    }
  }
  if ((tu >= Type_BI && tu <= Type_BI_DBL_R) || tu == Type_B_PS || tu == Type_BI_ACK)
    return cur == 1 || cur == 2 || cur == 30 ? M_SP_NA_1 : M_DP_NA_1;
  // Counters answer the counter interrogation only: the standard has no
  // interrogation cause for integrated totals.
  return 0;
}

bool Send_GI_data(comm_IEC_retr& t) {
  if (t.GI_position > Object_count) {
    t.GI_running = 0;
    Send_GI_answer(t, 'E');
    return true;
  }
  const int u = t.Upper_no;
  const Upper_channel_record& up = Upper_channel_table[u];
  const uint8_t kanal = Upper_channel_table[t.Group_no].Kanal;
  Asdu_writer w(t);
  uint8_t type = 0, tuup = 0;
  int count = 0;
  int32_t next = 0, i = t.GI_position < 1 ? 1 : t.GI_position, last = i - 1;
  for (; i <= Object_count && !w.Full(); ++i) {
    last = i;
    Object_record& o = Object_table[static_cast<size_t>(i)];
    if (o.GI_sent[u]) continue;
    const uint8_t ot = GI_type(o);
    if (ot == 0) continue;
    if (type == 0) {
      type = ot;
      tuup = o.TUUP;
    }
    if (!Routed(o, kanal)) continue;
    if (ot != type || o.TUUP != tuup) {
      if (next == 0) next = i;
      continue;
    }
    const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
    Encode_value(w, up, t.Group_no, o, s, type, t.GI_qualifier, !o.Running, true);
    o.GI_sent[u] = 1;
    ++count;
  }
  t.GI_position = next != 0 ? next : last + 1;
  if (count == 0) return false;
  w.Finish(type, t.GI_qualifier, count, t.GI_originator);
  return true;
}

void Send_CI_answer(comm_IEC_retr& t, uint8_t cause) {
  Asdu_writer w(t);
  w.Put_IOA(0);
  w.Put8(t.CI_qualifier);
  w.Finish(C_CI_NA_1, cause, 1, t.CI_originator);
}

// The counter interrogation after its confirmation: every routed counter
// with cause 37 for the general request, then the termination. Objects
// belong to no counter group, so a group request ends at once.
bool Send_CI_data(comm_IEC_retr& t) {
  if (t.CI_position > Object_count || (t.CI_qualifier & Qcc_request_mask) != Rqt_general) {
    t.CI_running = 0;
    Send_CI_answer(t, Cot_act_term);
    return true;
  }
  const Upper_channel_record& up = Upper_channel_table[t.Upper_no];
  const uint8_t kanal = Upper_channel_table[t.Group_no].Kanal;
  Asdu_writer w(t);
  int count = 0;
  int32_t i = t.CI_position < 1 ? 1 : t.CI_position;
  for (; i <= Object_count && !w.Full(); ++i) {
    Object_record& o = Object_table[static_cast<size_t>(i)];
    if (o.TUUP != Type_II || !Routed(o, kanal)) continue;
    const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
    if (Encode_value(w, up, t.Group_no, o, s, M_IT_NA_1, Cot_counter_general, !o.Running, true)) ++count;
  }
  t.CI_position = i;
  if (count == 0) return false;
  w.Finish(M_IT_NA_1, Cot_counter_general, count, t.CI_originator);
  return true;
}

bool End_of_init_check(comm_IEC_retr& t) {
  t.End_of_init_due = 0;
  if (Upper_channel_table[t.Upper_no].End_of_init_sent == 1) return false;
  for (int c = 1; c <= Channel_count; ++c) {
    const Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    for (int k = 1; k <= ch.Controller_count && k <= Controller_slots; ++k) {
      const Controller_record& r = ch.Slot[k];
      if (r.In_use && r.Contr_state != State_failed && !r.GI_done) return false;
    }
  }
  t.End_of_init_due = 1;
  return true;
}

void Send_end_of_init(comm_IEC_retr& t) {
  Asdu_writer w(t);
  w.Put_IOA(0);
  w.Put8(1);
  w.Finish(M_EI_NA_1, 4, 1);
}

// ---- Commands from the centre ----

uint32_t Read_le(const uint8_t* p, int octets) {
  uint32_t v = 0;
  for (int i = 0; i < octets; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}


constexpr uint8_t Cot_PN = 0x40;  // negative confirmation
constexpr uint8_t Cot_test = 0x80;

struct Received {
  const uint8_t* asdu = nullptr;
  int length = 0;
  uint8_t type = 0, count = 0, cot = 0;
  bool sq = false;
  int head = 0;  // octets before the first object
};

// Queues the received ASDU back with its cause replaced (the test bit is
// kept); a full queue drops the answer with a log line.
// Queues a whole ASDU (head included) for sending in order with the other
// answers; null when the queue is full (logged) or the ASDU cannot be one.
uint8_t* Queue_answer(comm_IEC_retr& t, const uint8_t* asdu, int length) {
  if (t.Mirror_count >= comm_IEC_retr::Mirror_slots || length > Apdu_max_octets || length < 3) {
    t.Thread_log("IEC answer queue full, answer dropped ", t.Upper_no, length >= 1 ? asdu[0] : 0);
    return nullptr;
  }
  uint8_t* a = t.Mirror_asdu[t.Mirror_count];
  std::memcpy(a, asdu, static_cast<size_t>(length));
  t.Mirror_length[t.Mirror_count] = static_cast<int16_t>(length);
  ++t.Mirror_count;
  return a;
}

void Mirror(comm_IEC_retr& t, const Received& r, uint8_t cause) {
  uint8_t* a = Queue_answer(t, r.asdu, r.length);
  if (!a) return;
  a[2] = static_cast<uint8_t>((r.cot & Cot_test) | cause);
  const int ca_at = 2 + t.Cot_octets;
  const uint32_t broadcast = t.CA_octets == 1 ? 255u : 65535u;
  if ((r.type == C_IC_NA_1 || r.type == C_CS_NA_1) && Read_le(a + ca_at, t.CA_octets) == broadcast) {
    // A broadcast is answered from the station's own address.
    const uint32_t own = static_cast<uint32_t>(Upper_channel_table[t.Upper_no].ASDU_AADR);
    for (int i = 0; i < t.CA_octets; ++i) a[ca_at + i] = static_cast<uint8_t>(own >> (8 * i));
  }
}

// A whole ASDU (head included) into the Answer_frame.
void Send_asdu(comm_IEC_retr& t, const uint8_t* asdu, int length) {
  Asdu_writer w(t);
  const int head = 2 + t.Cot_octets + t.CA_octets;
  for (int i = head; i < length; ++i) w.Put8(asdu[i]);
  if (w.Finish(asdu[0], asdu[2], asdu[1]) == 0) {
    // Longer than one link frame carries: nothing of it may go out, and
    // there is no checksum place to write.
    t.Answer_length = 0;
    t.Thread_log("IEC answer too long for the link, dropped ", t.Upper_no, length);
    return;
  }
  // The head as received: the originator and common address of the centre's
  // command go back to it unchanged.
  std::memcpy(t.Answer_frame + Asdu_start(t), asdu, static_cast<size_t>(head));
  uint8_t sum = 0;
  const int end = t.Answer_length - 2;
  for (int i = 4; i < end; ++i) sum = static_cast<uint8_t>(sum + t.Answer_frame[i]);
  t.Answer_frame[end] = sum;
}

bool Send_mirror(comm_IEC_retr& t) {
  if (t.Mirror_count <= 0) return false;
  Send_asdu(t, t.Mirror_asdu[0], t.Mirror_length[0]);
  for (int i = 1; i < t.Mirror_count; ++i) {
    std::memcpy(t.Mirror_asdu[i - 1], t.Mirror_asdu[i], sizeof t.Mirror_asdu[i]);
    t.Mirror_length[i - 1] = t.Mirror_length[i];
  }
  --t.Mirror_count;
  if (t.Mirror_count == 0) t.Clock_confirm_due = 0;
  return true;
}

void Send_command_answer(comm_IEC_retr& t, uint8_t cause) {
  uint8_t a[Apdu_max_octets];
  const int n = t.Cmd_echo_length;
  std::memcpy(a, t.Cmd_echo, static_cast<size_t>(n));
  a[2] = static_cast<uint8_t>((a[2] & Cot_test) | cause);
  Send_asdu(t, a, n);
}

Controller_record* Cmd_slot_record(const comm_IEC_retr& t) {
  if (t.Cmd_channel < 1 || t.Cmd_channel > Channel_count || t.Cmd_slot < 1 || t.Cmd_slot > Controller_slots)
    return nullptr;
  return &Channel_table[t.Cmd_channel].Slot[t.Cmd_slot];
}

// The station's own slot after its answer: a result it has read is freed, a
// command nobody took is taken back; a running one is left to its taker and
// the time-out.
uint16_t Clear_cmd_slot(comm_IEC_retr& t) {
  if (!Cmd_slot_record(t)) return TC_none;
  return Withdraw_command(Channel_table[t.Cmd_channel], t.Cmd_slot);
}

// The thread's command fields back to no command in hand.
void Forget_command(comm_IEC_retr& t) {
  t.Cmd_confirm_due = t.Cmd_confirm_now = t.Cmd_term_wanted = t.Cmd_term_due = 0;
  t.Cmd_IOA = 0;
  t.Cmd_requested = 0;
  t.Cmd_echo_length = 0;
}

// A taken command whose controller never writes a result nor starts
// TC_time_count is given up this long after its take time-out: no
// protocol's TC_time_count runs longer.
constexpr uint32_t Taken_command_bound_s = 256;

// Every command placed for a channel thread is answered within a bound: one
// that nothing takes in time is withdrawn from the station's own slot (the
// slot's one compare-exchange decides between the taker and this time-out)
// and refused; one taken that never reaches a result is failed.
bool Send_command_bound(comm_IEC_retr& t) {
  if (!t.Cmd_requested || (!t.Cmd_confirm_due && !t.Cmd_term_due)) return false;
  const Controller_record* c = Cmd_slot_record(t);
  if (!c) return false;
  const uint32_t age = t.Session.Clock() - t.Cmd_placed_at;
  const uint32_t take = static_cast<uint32_t>(std::max<int>(1, Conf.k104_command_take_timeout));
  if (age < take) return false;
  const Command_stage stage = Stage_of(c->TC_operation_type);
  // A result, or the time-out's free slot, is answered by the termination
  // and confirmation below.
  if (stage == Command_stage::finished || stage == Command_stage::free) return false;
  if (stage == Command_stage::running && age < take + Taken_command_bound_s) return false;
  if (stage == Command_stage::waiting &&
      Stage_of(Withdraw_command(Channel_table[t.Cmd_channel], t.Cmd_slot)) != Command_stage::waiting)
    return false;  // taken or answered meanwhile
  t.Thread_log("IEC command without a result in time, answered negatively ", t.Upper_no, t.Cmd_type);
  Send_command_answer(t, static_cast<uint8_t>((t.Cmd_confirm_due ? 7 : 10) | Cot_PN));
  Clear_cmd_slot(t);
  Forget_command(t);
  return true;
}

// Termination, and refusals and failures reported for the command in hand.
bool Send_command_termination(comm_IEC_retr& t) {
  if (!t.Cmd_term_due) return false;
  const Controller_record* c = Cmd_slot_record(t);
  const int op = c ? c->TC_operation_type.load() : 0;
  uint8_t cause;
  if (op == TC_executed) cause = 10;
  else if (TC_not_carried_out(op)) cause = 10 | Cot_PN;  // refused, failed or timed out
  else return false;
  Send_command_answer(t, cause);
  Forget_command(t);
  Clear_cmd_slot(t);
  return true;
}

bool Send_command_confirmation(comm_IEC_retr& t) {
  if (!t.Cmd_confirm_due) return false;
  const Controller_record* c = Cmd_slot_record(t);
  const int op = c ? c->TC_operation_type.load() : 0;
  if (t.Cmd_confirm_now || TC_accepted(op)) {
    Send_command_answer(t, 7);
    t.Cmd_confirm_due = t.Cmd_confirm_now = 0;
    if (t.Cmd_term_wanted) t.Cmd_term_due = 1;
    t.Cmd_term_wanted = 0;
    if (!t.Cmd_term_due) Forget_command(t);
    return true;
  }
  if (TC_not_carried_out(op)) {
    // Refused or failed before it was confirmed, or the slot was cleared by
    // the command time-out.
    Send_command_answer(t, 7 | Cot_PN);
    Forget_command(t);
    Clear_cmd_slot(t);
    return true;
  }
  return false;
}

bool Object_type_for_command(uint8_t type, uint8_t tuup) {
  if (type == C_SC_NA_1 || type == C_DC_NA_1)
    return (tuup >= 20 && tuup <= 29) || (tuup >= 31 && tuup <= 35) || tuup == Type_AO_BOS;
  return tuup == Type_AO || tuup == Type_AO_SE;
}

// Objects whose execute must follow a select of the same command.
bool Select_before_operate(uint8_t tuup) {
  return tuup == Type_BO_S_SE || tuup == Type_BO_D_SE || tuup == Type_AO_SE;
}

// The modes whose commands the thread of the object's channel carries out.
bool Executed_by_channel_thread(uint8_t mode) {
  return mode == Mode_RLV_IEC || mode == Mode_IEC_IEC || mode == Mode_DNP_IEC || mode == Mode_none ||
         mode == Mode_MOD_IEC;
}

// The command's request to the channel's thread, raised last.
bool Raise_request(comm_IEC_retr& t, int channel, const Command_order& order, const char*& why) {
  if (!Place_command(Channel_table[channel], t.Cmd_slot, order)) {
    why = "a command waits in the slot";
    return false;
  }
  t.Cmd_requested = 1;
  t.Cmd_placed_at = t.Session.Clock();
  return true;
}

// A command carried out by the station itself: its result in its slot.
bool Executed_here(comm_IEC_retr& t, int channel, const char*& why) {
  if (Place_result(Channel_table[channel], t.Cmd_slot, TC_executed)) return true;
  why = "a command waits in the slot";
  return false;
}

bool Command_mode(uint8_t m) {
  return m == Mode_INTERNAL || m == Mode_RLV_IEC || m == Mode_IEC_IEC || m == Mode_COR_IEC || m == Mode_DNP_IEC ||
         m == Mode_MOD_IEC || m == Mode_RST_BI_F || m == Mode_none;
}

int32_t Find_command_object(const comm_IEC_retr& t, int32_t ioa) {
  const uint8_t kanal = Upper_channel_table[t.Group_no].Kanal;
  for (int32_t i = 1; i <= Object_count; ++i) {
    const Object_record& o = Object_table[static_cast<size_t>(i)];
    if (o.YT_OBJ == ioa && Command_mode(o.KONV_TUUP) && Routed(o, kanal)) return i;
  }
  return 0;
}

bool Find_command_slot(int16_t kontr, int& channel, int& slot) {
  for (int c = 1; c <= Channel_count; ++c)
    for (int k = 1; k <= Controller_slots; ++k)
      if (Channel_table[c].Slot[k].Kontr == kontr) {
        channel = c;
        slot = k;
        return true;
      }
  return false;
}

// The octets of one information element by type; -1 for a type not taken.
int Element_octets(uint8_t type) {
  switch (type) {
    case C_RD_NA_1: return 0;
    case C_SC_NA_1: case C_DC_NA_1: case C_IC_NA_1: case C_CI_NA_1: return 1;
    case C_SE_NA_1: case C_SE_NB_1: return 3;
    case C_SE_NC_1: return 5;
    case C_CS_NA_1: return Cp56_octets;
    case C_SC_TA_1: case C_DC_TA_1: return 1 + Cp56_octets;
    case C_SE_TA_1: case C_SE_TB_1: return 3 + Cp56_octets;
    case C_SE_TC_1: return 5 + Cp56_octets;
    case C_TS_TA_1: return 2 + Cp56_octets;
    default: return -1;
  }
}

// The command without time tag that a time-tagged one is taken as; the type
// itself for any other.
uint8_t Untagged_command(uint8_t type) {
  switch (type) {
    case C_SC_TA_1: return C_SC_NA_1;
    case C_DC_TA_1: return C_DC_NA_1;
    case C_SE_TA_1: return C_SE_NA_1;
    case C_SE_TB_1: return C_SE_NB_1;
    case C_SE_TC_1: return C_SE_NC_1;
    default: return type;
  }
}

// Days from 2000-01-01 of a date of the Gregorian calendar.
int64_t Days_from_2000(int year, int month, int day) {
  const int y = month <= 2 ? year - 1 : year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + doe - 730425;
}

// Whether a command's CP56Time2a tag lies within the allowed age of the
// station's clock (local time, or UTC for the UTC variants), either way: a
// command held up on its way, or stamped by a clock far off, is not
// carried out late.
bool Time_tag_fresh(const comm_IEC_retr& t, const uint8_t* tag) {
  const int max_age = Conf.k104_command_time_tag_max_age;
  if (max_age <= 0) return true;
  const int ms = static_cast<int>(Read_le(tag, 2));
  const int minute = tag[2] & 0x3F, hour = tag[3] & 0x1F, day = tag[4] & 0x1F, month = tag[5] & 0x0F,
            year = tag[6] & 0x7F;
  const Time_record now = Current_time_record.Get();
  const int century = now.wYear / 100;
  if ((tag[2] & 0x80) || ms > 59999 || minute > 59 || hour > 23 || month < 1 || month > 12 || day < 1 ||
      day > Days_in_month(month, century * 100 + year))
    return false;
  int n_hour = now.wHour, n_day = now.wDay, n_month = now.wMonth, n_year = now.wYear % 100;
  if (UTC_variant(Upper_channel_table[t.Upper_no]))
    To_UTC(n_hour, n_day, n_month, n_year, century, UTC_hour_offset.load());
  const auto at = [century](int y, int mo, int d, int h, int mi, int msec) {
    return ((Days_from_2000(century * 100 + y, mo, d) * 24 + h) * 60 + mi) * 60000 + msec;
  };
  const int64_t diff = at(n_year, n_month, n_day, n_hour, now.wMinute, now.wSecond * 1000 + now.wMilliseconds) -
                       at(year, month, day, hour, minute, ms);
  return (diff < 0 ? -diff : diff) <= static_cast<int64_t>(max_age) * 1000;
}

void Clock_command(comm_IEC_retr& t, const Received& r, const uint8_t* e) {
  const Upper_channel_record& up = Upper_channel_table[t.Upper_no];
  const int ms = static_cast<int>(Read_le(e, 2));
  const int minute = e[2] & 0x3F, hour = e[3] & 0x1F, day = e[4] & 0x1F, month = e[5] & 0x0F, year = e[6] & 0x7F;
  const bool invalid = (e[2] & 0x80) != 0;
  Time_record tr = Current_time_record.Get();
  const bool utc = UTC_variant(up);
  const int full_year = tr.wYear / 100 * 100 + year;
  const bool in_range = ms <= 59999 && minute <= 59 &&
                        (utc || (hour <= 23 && month >= 1 && month <= 12 && day >= 1 &&
                                 day <= Days_in_month(month, full_year)));
  if (invalid || !in_range) {
    t.Thread_log("IEC clock synchronisation with an invalid time refused ", t.Upper_no, 0);
    Mirror(t, r, 7 | Cot_PN);
    return;
  }
  std::memcpy(t.Clock_echo, e, 7);
  const bool may_set = up.Variant_104 == 107 || up.Variant_104 == 109 || up.PROT_VER == 2 || up.PROT_VER == 7 ||
                       up.PROT_VER == 11 || up.PROT_VER == 13;
  if (may_set && !(r.cot & Cot_test)) {
    tr.wSecond = static_cast<uint16_t>(ms / 1000);
    tr.wMilliseconds = static_cast<uint16_t>(ms % 1000);
    tr.wMinute = static_cast<uint16_t>(minute);
    if (!utc) {
      tr.wHour = static_cast<uint16_t>(hour);
      tr.wDay = static_cast<uint16_t>(day);
      tr.wMonth = static_cast<uint16_t>(month);
      tr.wYear = static_cast<uint16_t>(full_year);
      tr.wDayOfWeek = static_cast<uint16_t>(Day_of_week(full_year, month, day));
    }
    if (Sys_clock().Set_local(tr)) {
      // Ralvo stations of the routed objects take a new interrogation.
      const uint8_t kanal = Upper_channel_table[t.Group_no].Kanal;
      for (int32_t i = 1; i <= Object_count; ++i) {
        const Object_record& o = Object_table[static_cast<size_t>(i)];
        if (o.KONV_TUUP != Mode_RLV_IEC || !Routed(o, kanal)) continue;
        for (int c = 1; c <= Channel_count; ++c) {
          if (Channel_table[c].Protocol_code != Protocol_ralvo) continue;
          for (int k = 1; k <= Controller_slots; ++k) {
            Controller_record& cr = Channel_table[c].Slot[k];
            if (cr.Retr_aadr == o.AT_KONTR && cr.Aja_korr_J_E) cr.GI_request = 1;
          }
        }
      }
    }
  }
  t.Clock_confirm_due = 1;
  Mirror(t, r, 7);
}

// A command's information element with its select bit cleared, for the
// match of an execute with its select.
comm_IEC_retr::Pending_select Select_of(const comm_IEC_retr& t, const Received& r, int32_t ioa, const uint8_t* e) {
  comm_IEC_retr::Pending_select p;
  p.ioa = ioa;
  p.type = r.type;
  p.at = t.Session.Clock();
  // A type without a known element (-1) remembers none.
  const int n = std::clamp<int>(Element_octets(r.type), 0, sizeof p.element);
  std::memcpy(p.element, e, static_cast<size_t>(n));
  if (n > 0) p.element[n - 1] &= 0x7F;
  return p;
}

// The select waiting for an execute of this object; nullptr when none is
// (one past its time-out is forgotten).
comm_IEC_retr::Pending_select* Find_select(comm_IEC_retr& t, int32_t ioa) {
  const uint32_t limit = static_cast<uint32_t>(std::max<int>(0, Conf.k104_select_timeout));
  for (auto i = t.Selects.begin(); i != t.Selects.end(); ++i) {
    if (i->ioa != ioa) continue;
    if (t.Session.Clock() - i->at > limit) {
      t.Selects.erase(i);
      return nullptr;
    }
    return &*i;
  }
  return nullptr;
}

void Forget_select(comm_IEC_retr& t, int32_t ioa) {
  std::erase_if(t.Selects, [ioa](const comm_IEC_retr::Pending_select& p) { return p.ioa == ioa; });
}

// A refusal of the command in hand: the negative activation confirmation.
void Refuse(comm_IEC_retr& t, const Received& r, const char* why) {
  t.Thread_log(std::string("IEC command refused: ") + why + " ", t.Upper_no, r.type);
  Mirror(t, r, 7 | Cot_PN);
}

// The read command: the object's current value under its own type with
// cause 5, queued with the other answers; an address that names no object
// with a value gets cause 47.
void Read_command(comm_IEC_retr& t, const Received& r, int32_t ioa) {
  const Upper_channel_record& up = Upper_channel_table[t.Upper_no];
  const uint8_t kanal = Upper_channel_table[t.Group_no].Kanal;
  for (int32_t i = 1; ioa != 0 && i <= Object_count; ++i) {
    Object_record& o = Object_table[static_cast<size_t>(i)];
    if (o.YT_OBJ != ioa || !Routed(o, kanal)) continue;
    const Ring_slot s = o.Object_value_ring.Get(o.Newest_slot);
    uint8_t type = Sent_type(s.type_id, up.PROT_VER);
    if (type == 0) type = GI_type(o);
    if (type == 0) continue;
    uint8_t frame[sizeof t.Answer_frame];
    Asdu_writer w(t, frame);
    if (!Encode_value(w, up, t.Group_no, o, s, type, Cot_requested, !o.Running, true)) continue;
    const int n = w.Finish(type, Cot_requested, 1, t.Cot_octets == 2 ? r.asdu[3] : 0);
    uint8_t* a = Queue_answer(t, frame + Asdu_start(t), n - Asdu_start(t) - 2);
    if (a) a[2] = static_cast<uint8_t>((r.cot & Cot_test) | Cot_requested);
    return;
  }
  Mirror(t, r, Cot_unknown_ioa | Cot_PN);
}

void Start_CI_command(comm_IEC_retr& t, const Received& r, uint8_t qcc) {
  const uint8_t rqt = qcc & Qcc_request_mask;
  // No freeze or reset of the counters is offered here.
  if (t.CI_running || qcc != rqt || rqt < 1 || rqt > Rqt_general) return Refuse(t, r, "counter interrogation");
  if (r.cot & Cot_test) {
    Mirror(t, r, Cot_act_con);
    return;
  }
  t.CI_qualifier = qcc;
  t.CI_originator = t.Cot_octets == 2 ? r.asdu[3] : 0;
  t.CI_position = 0;
  t.CI_running = 1;
}

void Hold_command(comm_IEC_retr& t, const Received& r, int32_t ioa, uint8_t qualifier, int channel, int slot) {
  std::memcpy(t.Cmd_echo, r.asdu, static_cast<size_t>(r.length));
  t.Cmd_echo_length = static_cast<int16_t>(r.length);
  t.Cmd_IOA = ioa;
  t.Cmd_qualifier = qualifier;
  t.Cmd_cause = 7;
  t.Cmd_type = r.type;
  t.Cmd_channel = channel;
  t.Cmd_slot = slot;
}

// The answer statistics of the controllers whose state object id + 4 is
// the command's id; false when there is none.
bool Reset_statistics_of(int32_t id) {
  bool any = false;
  for (int c = 1; c <= Channel_count; ++c)
    for (int k = 1; k <= Controller_slots; ++k)
      if (Channel_table[c].Slot[k].Oleku_BI_IEC_S != 0 && Channel_table[c].Slot[k].Oleku_BI_IEC_S + 4 == id) {
        Reset_slot_statistics(c, k);
        any = true;
      }
  return any;
}

// The connect command of dial-up channels: ON dials unless the line is
// taken by a connected channel on the same port, OFF hangs up; the command
// object shows the position at once.
void Connect_command(Object_record& o, uint8_t position) {
  bool any = false;
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (o.YT_OBJ == 0 || ch.LOOMISE_BO_IEC_S != o.YT_OBJ) continue;
    any = true;
    if (!position) {
      ch.Call_request = 3;
      continue;
    }
    bool line_taken = false;
    for (int d = 1; d <= Channel_count; ++d)
      if (d != c && Channel_table[d].Call_request == 6 && Channel_table[d].Port == ch.Port) line_taken = true;
    if (!line_taken) Request_connection(ch);
  }
  if (!any) return;
  const uint8_t n = o.Newest_slot;
  if (n >= 1 && n <= Ring_slots) {
    o.Object_value_ring.Set_value(n, position);
    o.Object_value_ring.Quality[n] = 6;
  }
  o.Changed = 1;
  ++o.MUUTUSI;
}

// Writes an executed command where it is carried out; false when refused.
bool Route_command(comm_IEC_retr& t, Object_record& o, Controller_record& c, int channel, uint8_t position,
                   int16_t raw, float value, const char*& why) {
  const uint8_t tu = o.TUUP;
  const bool setpoint = tu == Type_AO || tu == Type_AO_SE;
  if (tu >= 20 && tu <= 29) {
    // Acknowledgement of an indication: through its internal BI_ACK object
    // when it names one, otherwise on the mimic board.
    const int32_t ack = o.DSIGN_ID != 0 ? Find_object_by_ID(o.DSIGN_ID) : 0;
    Object_record* a = Object_at(ack);
    if (a && a->TUUP == Type_BI_ACK && a->KONV_TUUP == Mode_INTERNAL) {
      Set_BI_status_object(o.DSIGN_ID, 1);
      Ack_reset_countdown = 2;
      a->Failure_latch = 1;
    } else {
      o.Board_state = 0x40;
      Mimic_refresh_flag = 1;
    }
    return Executed_here(t, channel, why);
  }
  if (Executed_by_channel_thread(o.KONV_TUUP)) {
    // Nothing would ever take it.
    const Thread_slot* runner = Channel_thread_slot(channel);
    if (!runner || !runner->Is_running()) {
      why = "no thread runs on the channel";
      return false;
    }
  }
  switch (o.KONV_TUUP) {
    case Mode_INTERNAL: {
      const Upper_channel_record& up = Upper_channel_table[t.Upper_no];
      if (o.MOOTMISE_ID == 999797) {
        comm_IEC_retr::Synchronize([] { Gen_Interrogation(false); });
      } else if (o.MOOTMISE_ID == 999799 && Conf.comm_errors_management) {
        Reset_slot_statistics(0, 0);
      } else if (Conf.comm_errors_management && Reset_statistics_of(o.MOOTMISE_ID)) {
      } else if (up.Juhtim_BO_IEC_S != 0 && (o.YT_OBJ == up.Juhtim_BO_IEC_S || o.MOOTMISE_ID == up.Juhtim_BO_IEC_S)) {
        if (position) Take_control_authority(t.Upper_no, t.Group_no);
        else Release_control_authority();
      } else if (o.MOOTMISE_ID >= 999800 && o.MOOTMISE_ID <= 999899) {
        Switch_control_authority(o.MOOTMISE_ID, position);
      } else {
        Connect_command(o, position);
      }
      return Executed_here(t, channel, why);
    }
    case Mode_RLV_IEC: {
      Command_order order;
      order.kind = TC_kind_point;
      order.object = (o.AT_OBJ & 0xFF) | (position ? 0x80 : 0);
      return Raise_request(t, channel, order, why);
    }
    case Mode_IEC_IEC: case Mode_DNP_IEC: case Mode_none:
      if (c.Contr_state == State_failed) {
        why = "controller failed";
        return false;
      }
    {
      Command_order order;
      order.kind = tu;
      order.object = o.AT_OBJ;
      order.object_id = o.MOOTMISE_ID;
      order.object_name = o.NIMI.substr(0, 64);
      o.Cur_type_id = t.Cmd_type;
      order.position = setpoint ? raw : position;
      order.value = setpoint ? value : position;
      order.output_kind = o.AT_VALJ_TUUP;
      return Raise_request(t, channel, order, why);
    }
    case Mode_MOD_IEC:
      if (tu == Type_AO_BOS) {
        // One step up (ON) or down (OFF) from the current value, on the
        // step grid, as a raw register value of the full scale.
        // The variant codes the register, whatever line reaches the device.
        const double full = Is_modbus_code(Channel_table[channel].Protocol_code) && c.Prot_ver == 4 ? 31430 : 32767;
        const double span = static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V;
        const double step = o.LOKS;
        float cur = 0;
        if (!Get_MOD_IEC_value(o.k103_INF_NR, cur) || !(step > 0) || !(span > 0)) {
          why = "stepped set-point without a current value";
          return false;
        }
        double x = cur * span + (position ? step : -step);
        x = std::nearbyint(x / step) * step;
        raw = static_cast<int16_t>(Round_even(full * x / span, 0, full));
      }
      {
        Command_order order;
        order.object = Modbus_setpoint_register(c.Prot_ver, o.AT_OBJ);
        order.position = setpoint || tu == Type_AO_BOS ? raw : position;
        order.output_kind = o.AT_VALJ_TUUP;
        // The kinds the Modbus thread takes: a binary write or a register.
        order.kind = setpoint || tu == Type_AO_BOS ? TC_kind_analog_output
                     : tu == Type_BO_TIQO             ? TC_kind_tiqo_output
                                                      : TC_kind_binary_output;
        return Raise_request(t, channel, order, why);
      }
    case Mode_RST_BI_F: {
      bool any = false;
      for (int k = 1; k <= Channel_count; ++k) {
        if (Channel_table[k].In_use && Has_failure_indications(Channel_table[k].Protocol_code)) any = true;
      }
      if (!any) {
        why = "no channel with failure indications";
        return false;
      }
      Reset_BI_failure_objects(0);
      return Executed_here(t, channel, why);
    }
    default:
      why = "conversion mode takes no commands";
      return false;
  }
}

void Command_precheck(comm_IEC_retr& t, const Received& r, int32_t position_in_table, int32_t ioa,
                      const uint8_t* e) {
  Object_record& o = Object_table[static_cast<size_t>(position_in_table)];
  const Upper_channel_record& up = Upper_channel_table[t.Upper_no];
  const bool setpoint = r.type == C_SE_NA_1 || r.type == C_SE_NB_1 || r.type == C_SE_NC_1;
  t.Cmd_is_setpoint = setpoint;
  int16_t raw = 0;
  float value = 0;
  uint8_t q;
  if (r.type == C_SE_NC_1) {
    const uint32_t bits = Read_le(e, 4);
    std::memcpy(&value, &bits, 4);
    q = e[4];
  } else if (setpoint) {
    raw = static_cast<int16_t>(Read_le(e, 2));
    q = e[2];
  } else {
    q = e[0];
  }
  const uint8_t ctrl = o.Ctrl_channel;
  if (o.KONV_TUUP != Mode_INTERNAL && ctrl != 0 && ctrl != 255 && ctrl != up.Kanal)
    return Refuse(t, r, "no control authority");
  if (!Object_type_for_command(r.type, o.TUUP)) return Refuse(t, r, "wrong object type");
  if (t.Cmd_confirm_due || t.Cmd_term_due) return Refuse(t, r, "a command is in hand");
  int channel = 0, slot = 0;
  if (o.KONV_TUUP == Mode_RST_BI_F) {
    channel = Channel_count;
    slot = Controller_slots;
  } else if (!Find_command_slot(o.AT_KONTR, channel, slot)) {
    return Refuse(t, r, "no controller");
  }
  if (Channel_table[channel].TC_time_count > 0) return Refuse(t, r, "a command runs on the channel");
  Controller_record& c = Channel_table[channel].Slot[slot];
  if (o.KONV_TUUP != Mode_RST_BI_F) {
    const int op = c.TC_operation_type;
    if (op != TC_none && !TC_accepted(op)) {
      // A result nobody collects is replaced by the new command; a command
      // still waiting for its taker refuses this one now: nothing waits
      // inside the link's exchange.
      t.Thread_log("Contr.op.: ", op, 60);
      if (Stage_of(static_cast<uint16_t>(op)) == Command_stage::waiting) {
        // A kind its taker has looked at and left (the request is down) is
        // taken back; one whose request is still up is a fresh command.
        if (Channel_table[channel].TC_request != 0) return Refuse(t, r, "a command runs on the channel");
        Withdraw_command(Channel_table[channel], slot);
      }
    }
  }
  uint8_t pos = 0;
  if (r.type == C_SC_NA_1) {
    pos = q & 0x01;
  } else if (r.type == C_DC_NA_1) {
    const uint8_t dco = q & 0x03;
    if (dco != 1 && dco != 2) return Refuse(t, r, "invalid double command");
    pos = dco == 2 ? 1 : 0;
  } else if (r.type == C_SE_NA_1) {
    const uint8_t p = Channel_table[channel].Protocol_code;
    const double v = raw / 32767.0;
    const double lo = o.MIN_MAST_V, hi = o.MAX_MAST_V;
    if (p == Protocol_iec || p == Protocol_opc) value = static_cast<float>(lo >= 0 ? lo + v * (hi - lo) : lo + (hi - lo) * (v + 1) / 2);
    else if (Is_modbus_code(p) && c.Prot_ver == 4) raw = static_cast<int16_t>(Round_even(v * 31430, -32768, 32767));
  } else if (r.type == C_SE_NB_1) {
    value = raw;
  } else {
    raw = static_cast<int16_t>(Round_even(value, -32768, 32767));
  }
  t.Cmd_setpoint_raw = raw;
  const comm_IEC_retr::Pending_select sel = Select_of(t, r, ioa, e);
  if (q & 0x80) {
    // Select: remembered for its execute and confirmed; nothing is executed.
    if (!Select_before_operate(o.TUUP)) return Refuse(t, r, "select of a direct-execute object");
    Forget_select(t, ioa);
    t.Selects.push_back(sel);
    Mirror(t, r, 7);
    return;
  }
  if (Select_before_operate(o.TUUP) && !(r.cot & Cot_test)) {
    const comm_IEC_retr::Pending_select* p = Find_select(t, ioa);
    const bool match = p && p->type == sel.type && std::memcmp(p->element, sel.element, sizeof sel.element) == 0;
    Forget_select(t, ioa);
    if (!match) return Refuse(t, r, "execute without a matching select");
  }
  if (r.cot & Cot_test) {
    // A test command is answered and not executed.
    Mirror(t, r, 7);
    Mirror(t, r, 10);
    return;
  }
  Hold_command(t, r, ioa, q, channel, slot);
  const char* why = "";
  if (!Route_command(t, o, c, channel, pos, raw, value, why)) {
    t.Cmd_IOA = 0;
    return Refuse(t, r, why);
  }
  t.Cmd_confirm_now = o.KONV_TUUP == Mode_INTERNAL || up.Immediate_confirm;
  t.Cmd_confirm_due = 1;
  t.Cmd_term_wanted = 1;
}

void Start_GI_command(comm_IEC_retr& t, const Received& r, uint8_t qoi) {
  if (t.GI_running || qoi < 20 || qoi > 36) return Refuse(t, r, "interrogation");
  if (r.cot & Cot_test) {
    Mirror(t, r, 7);
    return;
  }
  t.GI_qualifier = qoi;
  // The answers go back to the centre that asked, under its originator.
  t.GI_originator = t.Cot_octets == 2 ? r.asdu[3] : 0;
  t.GI_position = 0;
  t.GI_running = 1;
}

void Real_parse_ASDU(comm_IEC_retr& t, const uint8_t* frame, int length) {
  Received r;
  r.head = 2 + t.Cot_octets + t.CA_octets;
  const int link = t.Link_octets;
  if (!frame || length - link < r.head || length - link > Apdu_max_octets) {
    t.Thread_log("IEC ASDU too short or too long, dropped ", t.Upper_no, length);
    return;
  }
  r.asdu = frame + link;
  r.length = length - link;
  const Upper_channel_record& up = Upper_channel_table[t.Upper_no];
  r.type = r.asdu[0];
  r.sq = (r.asdu[1] & 0x80) != 0;
  r.count = r.asdu[1] & 0x7F;
  r.cot = r.asdu[2];
  const uint8_t cause = r.cot & 0x3F;
  const uint32_t ca = Read_le(r.asdu + 2 + t.Cot_octets, t.CA_octets);
  const int el = Element_octets(r.type);
  if (el < 0) return Mirror(t, r, 44 | Cot_PN);
  const int need = r.count == 0 ? -1 : r.sq ? t.IOA_octets + r.count * el : r.count * (t.IOA_octets + el);
  if (need < 0 || r.length != r.head + need) {
    t.Thread_log("IEC ASDU of a wrong length dropped ", t.Upper_no, r.type);
    return;
  }
  if ((r.cot & Cot_PN) || (cause != 6 && cause != 8)) return Mirror(t, r, 45 | Cot_PN);
  const uint32_t broadcast = t.CA_octets == 1 ? 255u : 65535u;
  const bool ca_ok = ca == static_cast<uint32_t>(up.ASDU_AADR) ||
                     ((r.type == C_IC_NA_1 || r.type == C_CS_NA_1) && ca == broadcast);
  if (!ca_ok) return Mirror(t, r, 46 | Cot_PN);
  if (r.count != 1) {
    // One command, one interrogation or one clock in an ASDU.
    t.Thread_log("IEC ASDU with more than one command refused ", t.Upper_no, r.count);
    return Mirror(t, r, 7 | Cot_PN);
  }
  const uint8_t* p = r.asdu + r.head;
  const int32_t ioa = static_cast<int32_t>(Read_le(p, t.IOA_octets));
  const uint8_t* e = p + t.IOA_octets;
  // The station-wide requests name no object.
  if ((r.type == C_IC_NA_1 || r.type == C_CS_NA_1 || r.type == C_CI_NA_1 || r.type == C_TS_TA_1) && ioa != 0)
    return Mirror(t, r, 47 | Cot_PN);
  if (cause == 8) {
    // Only a select waiting for its execute can be undone.
    const comm_IEC_retr::Pending_select* s = Find_select(t, ioa);
    if (!s || s->type != r.type) return Mirror(t, r, 9 | Cot_PN);
    Forget_select(t, ioa);
    return Mirror(t, r, 9);
  }
  switch (r.type) {
    case C_IC_NA_1: return Start_GI_command(t, r, e[0]);
    case C_CS_NA_1: return Clock_command(t, r, e);
    case C_CI_NA_1: return Start_CI_command(t, r, e[0]);
    case C_TS_TA_1: return Mirror(t, r, Cot_act_con);
    case C_RD_NA_1:
      return Read_command(t, r, ioa);
    default: {
      const int32_t at = ioa == 0 ? 0 : Find_command_object(t, ioa);
      if (at == 0) return Mirror(t, r, 47 | Cot_PN);
      if (Untagged_command(r.type) != r.type) {
        // Taken as the command without the tag, which the answers keep.
        if (!Time_tag_fresh(t, e + el - Cp56_octets)) return Refuse(t, r, "time tag out of date");
        r.type = Untagged_command(r.type);
      }
      return Command_precheck(t, r, at, ioa, e);
    }
  }
}
void Real_send_data(comm_IEC_retr& t) {
  t.Answer_length = 0;
  if (OPC_batch_busy) return;
  if (Send_command_bound(t)) return;
  if (Send_command_termination(t)) return;
  if (!t.Cmd_term_due && !t.Cmd_confirm_due) {
    // Leftover refusals and failures of a command already answered.
    if (Controller_record* c = Cmd_slot_record(t)) {
      uint16_t op = c->TC_operation_type;
      if (TC_unsuccessful(op)) c->TC_operation_type.compare_exchange(op, TC_none);
    }
  }
  if (Send_mirror(t)) return;
  if (t.GI_running && t.GI_position == 0) {
    Send_GI_answer(t, 'S');
    Clear_GI_marks(t);
    t.GI_position = 1;
    return;
  }
  if (t.CI_running && t.CI_position == 0) {
    Send_CI_answer(t, Cot_act_con);
    t.CI_position = 1;
    return;
  }
  if (Send_command_confirmation(t)) return;
  if (Send_spontaneous(t)) return;
  // A pass may find nothing to send but the place of the next ASDU (or the
  // end); the one after it then sends.
  for (int pass = 0; pass < 3 && t.GI_running; ++pass)
    if (Send_GI_data(t)) return;
  for (int pass = 0; pass < 2 && t.CI_running && !t.GI_running; ++pass)
    if (Send_CI_data(t)) return;
  Send_end_of_init_if_due(t);
}

}  // namespace

bool Class1_routed_waiting(comm_IEC_retr& t) {
  if (t.GI_running || t.CI_running || t.Cmd_confirm_due || t.Cmd_term_due || t.Clock_confirm_due ||
      t.Mirror_count > 0)
    return true;
  const int g = t.Group_no;
  const uint8_t kanal = Upper_channel_table[g].Kanal;
  const int32_t w = Event_ring_write_index;
  int32_t p = Upper_channel_table[g].Ring_read_pos;
  for (int32_t n = 0; n < Event_ring_size && p != w; ++n) {
    p = Event_ring_next(p);
    const Object_record* o = Object_at(Event_ring[p]);
    if (o && o->Upper_pending[g] && Routed(*o, kanal)) return true;
  }
  return false;
}

bool Class1_waiting(comm_IEC_retr& t) {
  // Queued answers and the counter interrogation are class 1 data as well:
  // a refusal must reach the centre that polls for it.
  return Upper_channel_table[t.Group_no].Ring_read_pos != Event_ring_write_index || t.GI_running ||
         t.CI_running || t.Cmd_confirm_due || t.Cmd_term_due || t.Clock_confirm_due || t.Mirror_count > 0;
}

bool Send_end_of_init_if_due(comm_IEC_retr& t) {
  if (!End_of_init_check(t)) return false;
  Send_end_of_init(t);
  Upper_channel_table[t.Upper_no].End_of_init_sent = 1;
  return true;
}

void Drop_command_in_hand(comm_IEC_retr& t) {
  if (t.Cmd_requested) Clear_cmd_slot(t);
  Forget_command(t);
}

void Clear_GI_marks(comm_IEC_retr& t) {
  for (int32_t i = 1; i <= Object_count; ++i) Object_table[static_cast<size_t>(i)].GI_sent[t.Upper_no] = 0;
}

void Parse_ASDU(comm_IEC_retr& t, const uint8_t* frame, int length) { Real_parse_ASDU(t, frame, length); }

void Send_data(comm_IEC_retr& t) { Real_send_data(t); }

Iec_data_layer& Real_iec_data_layer() {
  struct Real final : Iec_data_layer {
    void Parse(comm_IEC_retr& t, const uint8_t* frame, int length) override { Parse_ASDU(t, frame, length); }
    void Send(comm_IEC_retr& t) override { Send_data(t); }
  };
  static Real layer;
  return layer;
}
