// A line whose answers name no request: the exchange, the drain, what is
// owed and what is learned of each controller.
#include "core/Answer_line.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/Controller_table.h"
#include "core/Logs.h"
#include "core/Serial_tables.h"
#include "platform/Clock.h"
#include "platform/Tcp_client.h"

namespace {
int64_t Now() { return Sys_clock().Steady_ms(); }
// Octets on a serial line take eleven bits each (start, eight, parity or a
// second stop bit, stop).
constexpr int Bits_per_octet = 11;
// FNV-1a: a repeat is told by its digest; two answers that merely share one
// cost only a longer watch behind the second.
uint64_t Digest(const uint8_t* frame, int n) {
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < n; ++i) h = (h ^ frame[i]) * 1099511628211ull;
  return h;
}
}  // namespace

// ------------------------------------------------------------ the port

bool Tcp_line_port::Send(const uint8_t* data, int n) {
  int sent = 0;
  while (sent < n) {
    const int w = s_.Send(data + sent, n - sent);
    if (w < 0 || (w == 0 && !s_.Wait_writable(Slice_ms * 10))) return false;
    sent += w;
  }
  return true;
}

int Tcp_line_port::Read_some(uint8_t* buffer, int max, int wait_ms) {
  if (!s_.Connected()) return -1;
  // Octets already there are taken without a wait.
  const int ready = s_.Receive(buffer, max);
  if (ready != 0) return ready < 0 ? -1 : ready;
  for (int waited = 0; waited < wait_ms && Going_on(); waited += Slice_ms) {
    Tcp_client::Wait_any({&s_}, std::min(Slice_ms, wait_ms - waited));
    if (alive_) alive_();
    const Tcp_client::Event e = s_.Check();
    if (e.kind == Tcp_client::Event_kind::None) continue;
    if (e.kind != Tcp_client::Event_kind::Readable) return -1;
    const int n = s_.Receive(buffer, max);
    return n < 0 ? -1 : n;
  }
  return 0;
}

// ------------------------------------------------------------ the line

// ------------------------------------------------------------ lateness

void Controller_lateness::Learn(int slot, int64_t took_ms, int timeout) {
  if (!Valid(slot) || took_ms <= timeout) return;
  const int32_t seen = static_cast<int32_t>(std::min<int64_t>(took_ms, int64_t{Bound_factor} * timeout));
  ms_[slot] = ms_[slot] == 0 ? seen : ms_[slot] + (seen - ms_[slot]) / 4;
  if (said_[slot]) return;
  said_[slot] = true;
  const int kontr = channel_ >= 1 && channel_ <= Channel_count ? Channel_table[channel_].Slot[slot].Kontr : 0;
  Write_cs_log("Device answers " + std::to_string(took_ms) + " ms after its request, later than the time-out of " +
                   std::to_string(timeout) + " ms, channel & controller :",
               channel_, kontr);
}

void Controller_lateness::Answered(int slot, int64_t took_ms, int timeout) {
  if (!Valid(slot)) return;
  if (took_ms > timeout) {
    Learn(slot, took_ms, timeout);
  } else if (ms_[slot] > 0) {
    // An answer in time: what it showed of lateness wears off.
    ms_[slot] /= 2;
    if (ms_[slot] < timeout / 2) ms_[slot] = 0;
  }
}

int Controller_lateness::First_wait_ms(int slot, int timeout) const {
  const int late = Ms(slot);
  return late > 0 ? std::min(Bound_factor * timeout, std::max(timeout, late + timeout)) : timeout;
}

void Controller_lateness::Forget() {
  std::fill(std::begin(ms_), std::end(ms_), 0);
  std::fill(std::begin(said_), std::end(said_), false);
}

Answer_line::Answer_line(Line_port& port, int channel, Answer_frames frames)
    : port_(port), channel_(channel), frames_(std::move(frames)), lateness_(channel), answering_(channel) {}

void Answer_line::Forget() {
  in_step_ = false;
  last_slot_ = 0;
  for (Controller_line& c : ctl_) c = Controller_line{};
  lateness_.Forget();
  answering_.Forget();
  for (Kept_answer& k : kept_) k.length = 0;
}

void Answer_line::Read_off_waiting(int timeout_ms, const uint8_t* sent, int sent_length) {
  if (Drop_waiting(last_slot_, std::max(timeout_ms, 1), sent, sent_length) > 0) in_step_ = false;
}

int Answer_line::Frame_bound_ms(int timeout_ms, int answer_octets, int baud) {
  const int timeout = std::max(timeout_ms, 1);
  int bound = Drain_bound_ms(timeout);
  if (baud > 0 && answer_octets > 0) {
    const int64_t transfer = int64_t{answer_octets} * Bits_per_octet * 1000 / baud;
    bound = static_cast<int>(std::max<int64_t>(bound, 2 * transfer + 2 * timeout));
  }
  return bound;
}

int Answer_line::Line_baud(uint8_t baud_index) {
  return baud_index >= 2 && baud_index <= Baud_index_count ? Baud_table[baud_index] : 0;
}

int Answer_line::Owed(int slot) const {
  if (!Valid(slot)) return 0;
  const int64_t now = Now();
  int n = 0;
  for (const Owed_request& o : ctl_[slot].owed) n += o.sent_at != 0 && o.until > now;
  return n;
}

void Answer_line::Log(const char* text, int slot) const {
  const int kontr = channel_ >= 1 && channel_ <= Channel_count && Valid(slot) ? Channel_table[channel_].Slot[slot].Kontr : 0;
  Write_cs_log(text, channel_, kontr);
}

void Answer_line::Owe(const Answer_request& r, int64_t sent_at, int timeout) {
  const int slot = r.slot;
  if (!Valid(slot)) return;
  Controller_line& c = ctl_[slot];
  // One silent for longer than any lateness believed is off, not late: its
  // silences owe nothing beyond their own time-out, so that its first
  // answer when it comes back is taken for the request it answers.
  const int64_t until =
      sent_at + int64_t{c.silent_run >= Lateness_bound_factor ? 1 : Lateness_bound_factor} * timeout;
  // The oldest (or one ended) makes room: only so many requests are owed.
  Owed_request* room = &c.owed[0];
  for (Owed_request& o : c.owed) {
    if (o.sent_at == 0 || o.until <= sent_at) {
      room = &o;
      break;
    }
    if (o.sent_at < room->sent_at) room = &o;
  }
  *room = Owed_request{sent_at, until};
  room->request_length = std::min(r.length, static_cast<int>(sizeof room->request));
  std::memcpy(room->request, r.frame, static_cast<size_t>(room->request_length));
}

bool Answer_line::Pay_owed(int slot, int64_t at, int timeout, const Answer_request* r, const uint8_t* frame, int n) {
  if (!Valid(slot)) return false;
  Owed_request* oldest = nullptr;
  for (Owed_request& o : ctl_[slot].owed)
    if (o.sent_at != 0 && o.until > at && (!oldest || o.sent_at < oldest->sent_at)) oldest = &o;
  if (!oldest) return false;
  const int64_t late = at - oldest->sent_at;
  const Owed_request paid = *oldest;
  *oldest = Owed_request{};
  if (r && frame && r->slot == slot && r->late_answer) r->late_answer(paid.request, paid.request_length, frame, n);
  lateness_.Learn(slot, late, timeout);
  // The device answers in order: the requests behind the one paid come no
  // sooner than their own lateness from now (one sent before it is past
  // its time, or it would have been paid).
  Controller_line& c = ctl_[slot];
  for (Owed_request& o : c.owed)
    if (o.sent_at > paid.sent_at) o.until = std::max(o.until, at + std::max(lateness_.Ms(slot), timeout) + timeout);
  return true;
}

void Answer_line::Silent_again(int slot) {
  Controller_line& c = ctl_[slot];
  c.doubt = true;
  if (++c.silent_run >= Silent_runs_to_log) answering_.Silent(slot);
}

bool Answer_line::Unsure_whether_late(const Answer_request& r) const {
  const Controller_line& c = ctl_[r.slot];
  return c.silent_run >= Silent_runs_to_log && c.silent_run < Lateness_bound_factor && lateness_.Ms(r.slot) == 0 &&
         Owed(r.slot) > 0;
}

int64_t Answer_line::Oldest_owed_at(int slot) const {
  int64_t oldest = 0;
  for (const Owed_request& o : ctl_[slot].owed)
    if (o.sent_at != 0 && (oldest == 0 || o.sent_at < oldest)) oldest = o.sent_at;
  return oldest;
}

bool Answer_line::Answers_owed_first(int slot, int64_t since_send) const {
  // A device that owes answers its oldest request first. With its turn-
  // around known, a frame in that time of this request's is this one's
  // (the owed one was lost on its way, or its answer was); one sooner or
  // long after it is the oldest's. Without it, one owed request alone and
  // no lateness shown: a lost request is likelier than a late device, and
  // the exchange watches for the answer a late device would send behind it.
  const Controller_line& c = ctl_[slot];
  if (c.turnaround_ms < 0) return Owed(slot) > 1 || lateness_.Ms(slot) > 0;
  return since_send < c.turnaround_ms / Too_soon_divisor ||
         since_send > Late_turnarounds * c.turnaround_ms + Copy_window_margin_ms;
}

bool Answer_line::Repeats_owed(const Answer_request& r) const {
  if (Owed(r.slot) != 1) return false;
  const int64_t now = Now();
  for (const Owed_request& o : ctl_[r.slot].owed)
    if (o.sent_at != 0 && o.until > now)
      return o.request_length == r.length && std::memcmp(o.request, r.frame, static_cast<size_t>(r.length)) == 0;
  return false;
}

bool Answer_line::Confirms(const Unconfirmed& u, int64_t since_send, int64_t first_at) {
  if (u.took_ms < 0) return false;
  const int64_t soonest = u.took_ms >= Too_soon_from_ms ? u.took_ms / Too_soon_divisor : 0;
  const int64_t latest = int64_t{Copy_window_turnarounds} * u.took_ms + Copy_window_margin_ms;
  return since_send >= soonest && since_send <= latest && first_at < u.late_next_at - Copy_window_margin_ms;
}

void Answer_line::Answered(int slot, int64_t took_ms, int timeout, bool clean) {
  if (!Valid(slot)) return;
  Controller_line& c = ctl_[slot];
  c.silent_run = 0;
  c.doubt = false;
  answering_.Answers(slot);
  lateness_.Answered(slot, took_ms, timeout);
  // The turn-around is learned from clean exchanges alone (a copy or a late
  // answer taken early would make every real answer look too soon), and
  // only from answers in time.
  if (!clean || took_ms > timeout) return;
  const int32_t t = static_cast<int32_t>(std::clamp<int64_t>(took_ms, 0, timeout));
  c.turnaround_ms = c.turnaround_ms < 0 ? t : c.turnaround_ms + (t - c.turnaround_ms) / 8;
}

bool Answer_line::Repeats_other_answer(const uint8_t* frame, int n, const Answer_request& r, int64_t at,
                                       int timeout) const {
  const int key = std::min(r.length, static_cast<int>(sizeof kept_[0].request));
  const uint64_t digest = Digest(frame, n);
  // The newest answer to this very request, repeated, is the device saying
  // that nothing changed; any other kept answer it repeats may be a copy,
  // of another request's answer or of an older one of this request's.
  for (int i = 1; i <= Answers_kept; ++i) {
    const Kept_answer& k = kept_[(kept_next_ - i + Answers_kept) % Answers_kept];
    if (k.length > 0 && k.request_length == key && std::memcmp(k.request, r.frame, static_cast<size_t>(key)) == 0) {
      if (k.length == n && k.digest == digest) return false;
      break;
    }
  }
  // A copy comes no later than anything owed is waited for.
  const int64_t since = at - int64_t{Lateness_bound_factor} * timeout;
  for (const Kept_answer& k : kept_)
    if (k.length == n && k.digest == digest && k.at >= since) return true;
  return false;
}

void Answer_line::Keep(const uint8_t* frame, int n, const Answer_request& r, int64_t at, bool keyed) {
  if (n <= 0 || n > Frame_max) return;
  Kept_answer& k = kept_[kept_next_];
  k.request_length = keyed ? std::min(r.length, static_cast<int>(sizeof k.request)) : 0;
  std::memcpy(k.request, r.frame, static_cast<size_t>(k.request_length));
  k.digest = Digest(frame, n);
  k.length = n;
  k.at = at;
  kept_next_ = (kept_next_ + 1) % Answers_kept;
}

int Answer_line::Read_frame(uint8_t* buf, int first_wait, int gap_wait, int64_t deadline, int* octets,
                            int64_t* first_at) {
  int have = 0;
  int need = 0;
  int wait = first_wait;
  for (;;) {
    const int64_t now = Now();
    if (now >= deadline || !port_.Going_on()) return have > 0 && now >= deadline ? -3 : (have > 0 ? -1 : 0);
    // A wait of 0 still takes what has come.
    const int w = static_cast<int>(std::min<int64_t>(wait, deadline - now));
    const int want = need > 0 ? need - have : std::max(frames_.head - have, 1);
    const int n = port_.Read_some(buf + have, want, std::max(w, 0));
    if (n < 0) return -2;
    if (n == 0) {
      if (have == 0) return 0;
      // Octets stopped within the frame: a bound reached while they still
      // came is the peer's, a gap is a frame cut short.
      return Now() >= deadline ? -3 : -1;
    }
    if (have == 0 && first_at) *first_at = Now();
    have += n;
    if (octets) *octets += n;
    wait = gap_wait;
    if (need == 0) {
      const int len = frames_.length(buf, have);
      if (len < 0 || len > Frame_max) return -1;
      need = len;
      if (need == 0) continue;
    }
    if (have >= need) return frames_.intact(buf, need) ? need : -1;
  }
}

void Answer_line::Note_dropped(int slot, bool late) const {
  if (late) {
    Note_late_answer(channel_, slot);
  } else {
    Note_other_answer(channel_, slot);
  }
}

int Answer_line::Drop_waiting(int slot, int timeout, const uint8_t* sent, int sent_length) {
  uint8_t scrap[Frame_max];
  int dropped = 0;
  int echo = 0;  // the octets in front that repeat sent
  for (int n = port_.Read_some(scrap, sizeof scrap, 0); n > 0; n = port_.Read_some(scrap, sizeof scrap, 0)) {
    for (int i = 0; i < n && echo == dropped + i && sent && echo < sent_length && scrap[i] == sent[echo]; ++i) ++echo;
    dropped += n;
    if (dropped >= Keeps_sending_octets) break;
  }
  dropped -= echo;
  // A late answer when it pays what slot owes; else none that any request
  // waits for.
  if (dropped > 0) Note_dropped(slot, Pay_owed(slot, Now(), timeout));
  return dropped;
}

Line_drain Drain_line(Line_port& port, int quiet_ms, int max_octets) {
  const int quiet = std::max(quiet_ms, 1);
  const int64_t start = Now();
  const int64_t bound = start + Drain_bound_ms(quiet);
  int64_t last = start;
  Line_drain d;
  uint8_t scrap[Answer_line::Frame_max];
  for (;;) {
    const int64_t now = Now();
    if (now - last >= quiet || !port.Going_on()) return d;
    if (now >= bound || d.dropped >= max_octets) {
      d.cut = true;
      return d;
    }
    const int n = port.Read_some(scrap, sizeof scrap, static_cast<int>(std::min(last + quiet, bound) - now));
    if (n < 0) {
      d.ended = true;
      return d;
    }
    if (n > 0) {
      d.dropped += n;
      last = Now();
    }
  }
}

bool Answer_line::Drain(int slot, int quiet_ms, bool* cut) { return Drain_off(slot, quiet_ms, cut, true); }

bool Answer_line::Drain_off(int slot, int quiet_ms, bool* cut, bool note_late) {
  const Line_drain d = Drain_line(port_, quiet_ms);
  if (cut) *cut = d.cut;
  if (d.dropped > 0 && !d.cut && note_late) Note_late_answer(channel_, slot);
  if (d.cut) Note_busy_line_closed(channel_, slot);
  if (d.cut || d.ended) in_step_ = false;
  return !d.cut && !d.ended;
}

Exchange_outcome Answer_line::Exchange(const Answer_request& r, const Frame_judge& judge, uint8_t* answer) {
  Exchange_outcome out;
  if (!Valid(r.slot) || !r.frame || r.length <= 0) return out;
  bool dropped = false;
  if (!Await_owed(r, judge, out) || !Send_request(r, dropped, out)) return out;
  return Read_answer(r, judge, answer, Now(), dropped);
}

bool Answer_line::Await_owed(const Answer_request& r, const Frame_judge& judge, Exchange_outcome& out) {
  const int timeout = std::max(r.timeout_ms, 1);
  Controller_line& c = ctl_[r.slot];
  uint8_t frame[Frame_max];
  int other = 0;
  // A controller that has shown it is late and still owes an answer: its
  // requests queue behind each other at the device, so the owed answers
  // are waited for first.
  // One that went silent twice in a row and has shown no lateness is off
  // or later than the time-out: sent nothing more until it shows which, so
  // that a late answer of its finds no newer request of its to be taken
  // for. It is waited for one time-out a turn, as a silent exchange costs.
  const bool unsure = !r.harmless_late && Unsure_whether_late(r);
  // A command waits for what is owed no longer than its own time-out, and
  // that long also to a controller that has shown no lateness: sent at
  // once, a write would queue behind a poll a device late for the first
  // time still works on, and be carried out after its failure was told.
  const int64_t turn_until = Now() + timeout;
  while ((lateness_.Ms(r.slot) > 0 || r.must_not_queue || unsure) && Owed(r.slot) > 0) {
    int64_t until = 0;
    for (const Owed_request& o : c.owed)
      if (o.sent_at != 0) until = std::max(until, o.until);
    if ((unsure && lateness_.Ms(r.slot) == 0) || r.must_not_queue) until = std::min(until, turn_until);
    const int64_t left = until - Now();
    if (left <= 0 || !port_.Going_on()) break;
    int octets = 0;
    const int n = Read_frame(frame, static_cast<int>(left), timeout, until + Drain_bound_ms(timeout), &octets);
    if (n == 0) break;
    if (n == -2) {
      in_step_ = false;
      out.result = Exchange_result::Ended;
      return false;
    }
    if (n < 0) {
      bool cut = false;
      if (!Drain(r.slot, timeout, &cut)) {
        out.result = cut ? Exchange_result::Cut : Exchange_result::Ended;
        return false;
      }
      continue;
    }
    const Frame_whose w = judge(frame, n, other);
    const int of = w == Frame_whose::Other && Valid(other) ? other : r.slot;
    Note_dropped(of, Pay_owed(of, Now(), timeout, &r, frame, n));
  }
  if (Owed(r.slot) > 0 && (unsure || (r.must_not_queue && lateness_.Ms(r.slot) > 0))) {
    // Nothing came in its turn: silent again, and nothing sent. A command
    // is answered as failed here and never goes later, queued behind what
    // the device still works through.
    if (unsure) Silent_again(r.slot);
    out.result = Exchange_result::Silent;
    return false;
  }
  // Owed by a controller that has shown no lateness: most likely a poll
  // lost on its way, and a command goes after its one time-out's wait;
  // what still comes for the poll is dropped as its late answer (a write's
  // echo names the write).
  return true;
}

bool Answer_line::Send_request(const Answer_request& r, bool& dropped, Exchange_outcome& out) {
  // What waits now came when nothing was owed.
  dropped = Drop_waiting(last_slot_ != 0 ? last_slot_ : r.slot, std::max(r.timeout_ms, 1)) > 0;
  if (dropped) in_step_ = false;
  last_slot_ = r.slot;
  if (port_.Send(r.frame, r.length)) return true;
  in_step_ = false;
  out.result = Exchange_result::Ended;
  return false;
}

Exchange_outcome Answer_line::Read_answer(const Answer_request& r, const Frame_judge& judge, uint8_t* answer,
                                          int64_t sent_at, bool dropped) {
  Exchange_outcome out;
  const int timeout = std::max(r.timeout_ms, 1);
  Controller_line& c = ctl_[r.slot];
  uint8_t frame[Frame_max];
  int other = 0;
  const int wait_first = lateness_.First_wait_ms(r.slot, timeout);
  const int64_t first_deadline = sent_at + wait_first;
  const int64_t deadline = first_deadline + Frame_bound_ms(timeout, r.answer_octets, r.baud) - timeout;
  // Clean so far: the line in step at the send, nothing read off before it,
  // this controller owing nothing and not in doubt.
  bool sure = in_step_ && !dropped && !c.doubt && Owed(r.slot) == 0;
  bool held = false;
  bool too_soon = false;  // the one frame came too soon, nothing else was wrong
  bool maybe_copy = false;
  int taken = 0;
  int frames = 0;
  int64_t taken_at = 0;
  // How soon the device began the answer taken: a frame that comes in
  // pieces says nothing of its turn-around by its end.
  int64_t took = 0;
  // Taken while a request was owed, with the turn-around not known: how
  // late the owed one's answer it might be would be, watched for that long;
  // or, where the next exchange has room to tell (quick), left to it.
  int64_t owed_late_ms = 0;
  bool quick = false;
  bool repeat = false;  // this request repeats the one owed
  Unconfirmed to_confirm;
  // What the controller's last exchange left to confirm is looked at here
  // alone.
  const Unconfirmed unconfirmed = c.unconfirmed;
  c.unconfirmed = Unconfirmed{};
  for (;;) {
    const int64_t now = Now();
    int wait;
    if (taken == 0) {
      wait = static_cast<int>(first_deadline - now);
      if (wait <= 0) break;
    } else if (owed_late_ms > 0 && !held) {
      wait = static_cast<int>(std::max<int64_t>(taken_at + owed_late_ms + Copy_window_margin_ms - now, 0));
    } else if (quick && !held) {
      // As a line not known in step whose turn-around is how soon this
      // answer came.
      wait = static_cast<int>(std::min<int64_t>(timeout, Copy_window_turnarounds * took + Copy_window_margin_ms));
    } else if (!sure || held) {
      // Not known in step: the answer is believed once the line stayed
      // quiet behind it for as long as a late answer and the real one can
      // stand apart.
      wait = c.turnaround_ms >= 0 && !held ? Copy_window_turnarounds * c.turnaround_ms + Copy_window_margin_ms : timeout;
      wait = std::min(wait, timeout);
    } else if (maybe_copy) {
      wait = std::min(timeout, Copy_window_turnarounds * std::max(c.turnaround_ms, 0) + Copy_window_margin_ms);
    } else {
      // Quiet behind it for a tenth of the turn-around, and at the least
      // until the device's own answer would have come: a frame sooner than
      // that may be a copy with the real answer still behind it.
      const int turnaround = std::max(c.turnaround_ms, 0);
      const int64_t own = sent_at + turnaround + turnaround / Trailing_watch_divisor;
      wait = static_cast<int>(std::clamp<int64_t>(own - now, turnaround / Trailing_watch_divisor, timeout));
    }
    int octets = 0;
    int64_t first_at = 0;
    const int n = Read_frame(frame, wait, timeout, deadline, &octets, &first_at);
    if (n == 0 && taken > 0 && frames >= Busy_frames && Now() >= deadline) {
      // Whole frames kept coming until the bound: the quiet that would
      // confirm the answer never came.
      Note_busy_line_closed(channel_, r.slot);
      in_step_ = false;
      out.result = Exchange_result::Cut;
      return out;
    }
    if (n == 0) break;
    if (n == -2) {
      in_step_ = false;
      out.result = Exchange_result::Ended;
      return out;
    }
    if (n == -3) {
      Note_busy_line_closed(channel_, r.slot);
      in_step_ = false;
      out.result = Exchange_result::Cut;
      return out;
    }
    if (n < 0) {
      // No answer (a check that fails, a head no frame has): the rest is
      // read off until the line falls quiet.
      in_step_ = false;
      c.doubt = true;
      c.silent_run = 0;
      bool cut = false;
      Note_dropped(r.slot, false);
      const bool quiet = Drain_off(r.slot, timeout, &cut, false);
      out.result = quiet ? Exchange_result::Failed : cut ? Exchange_result::Cut : Exchange_result::Ended;
      out.length = octets;
      return out;
    }
    ++frames;
    const int64_t at = Now();
    const Frame_whose w = judge(frame, n, other);
    if (w == Frame_whose::Other) {
      const int of = Valid(other) ? other : r.slot;
      Note_dropped(of, Pay_owed(of, at, timeout, &r, frame, n));
      // Another request's answer from this very device: the line is one
      // behind; from another unit: only this answer needs confirming.
      if (other == r.slot) held = true;
      sure = false;
      continue;
    }
    if (taken > 0) {
      // Two answers to one request: the one taken before was not its own.
      Note_late_answer(channel_, r.slot);
      held = true;
    }
    if (w == Frame_whose::Refusal && taken == 0) {
      std::memcpy(answer, frame, static_cast<size_t>(n));
      c.silent_run = 0;
      out.result = Exchange_result::Refused;
      out.length = n;
      return out;
    }
    if (taken == 0 && w == Frame_whose::Ours && Owed(r.slot) == 1 && lateness_.Ms(r.slot) == 0 &&
        Confirms(unconfirmed, first_at - sent_at, first_at)) {
      // As soon as the last exchange's answer came, and sooner than a
      // device late enough for that one to be the owed one's would answer
      // the request behind it: the device answers on time, both answers
      // were their own requests', and nothing is owed.
      for (Owed_request& o : c.owed) o = Owed_request{};
      c.turnaround_ms = unconfirmed.took_ms;
      sure = frames == 1 && in_step_ && !dropped;
    }
    if (taken == 0 && w != Frame_whose::Ours_named && Owed(r.slot) > 0 && Answers_owed_first(r.slot, first_at - sent_at)) {
      Note_late_answer(channel_, r.slot);
      Pay_owed(r.slot, at, timeout, &r, frame, n);
      sure = false;
      continue;
    }
    if (taken > 0 && (owed_late_ms > 0 || quick)) {
      // A second answer behind one taken while a request was owed: the
      // device is late, and the first was the owed one's.
      Pay_owed(r.slot, taken_at, timeout);
      owed_late_ms = 0;
      quick = false;
    }
    if (taken == 0 && Owed(r.slot) > 0 && c.turnaround_ms < 0) {
      // Its own, unless the device is as late as the owed one's answer
      // would be: then this request's answer comes as late again behind it
      // (at late_next_at for a device steadily that late). Where a watch
      // and the next exchange's answer, as soon as this one, both fit
      // before that, the next exchange tells; else the exchange watches
      // for as long as the owed one's answer took.
      const int64_t owed_at = Oldest_owed_at(r.slot);
      const int64_t soon = first_at - sent_at;
      const int64_t late_next_at = sent_at + (first_at - owed_at);
      const int64_t watch_and_next = 2 * Copy_window_turnarounds * soon + 3 * Copy_window_margin_ms;
      if (Owed(r.slot) == 1 && first_at + watch_and_next < late_next_at) {
        quick = true;
        repeat = Repeats_owed(r);
        to_confirm = Unconfirmed{static_cast<int32_t>(soon), late_next_at};
      } else {
        owed_late_ms = at - owed_at;
      }
    }
    std::memcpy(answer, frame, static_cast<size_t>(n));
    taken = n;
    taken_at = at;
    took = first_at - sent_at;
    if (w == Frame_whose::Ours_named) {
      // It names its request: this one's, whatever came before it.
      in_step_ = !held;
      for (Owed_request& o : c.owed) o = Owed_request{};
      Answered(r.slot, took, timeout, false);
      out.result = Exchange_result::Taken;
      out.length = n;
      return out;
    }
    if (c.turnaround_ms >= Too_soon_from_ms && took < c.turnaround_ms / Too_soon_divisor) {
      held = true;
      too_soon = frames == 1;
    } else {
      too_soon = false;
    }
    // A frame well sooner than the device's turn-around, or one repeating
    // another request's answer, may be a copy or an answer that was still
    // on its way: believed once the line stays quiet behind it for as long
    // as the device's own answer could take.
    maybe_copy = Repeats_other_answer(frame, n, r, taken_at, timeout) ||
                 (c.turnaround_ms >= Too_soon_from_ms && took * Early_of < c.turnaround_ms * Early_in);
  }
  if (taken == 0) {
    // Silent: the request is owed until it can no longer come.
    Owe(r, sent_at, timeout);
    Silent_again(r.slot);
    out.result = Exchange_result::Silent;
    return out;
  }
  // The line is quiet behind the last frame: in step from here on.
  in_step_ = true;
  out.length = taken;
  for (Owed_request& o : c.owed) o = Owed_request{};
  if (quick && !held) {
    // Left to the next exchange: this request stays owed, as it is if the
    // answer was the owed one's. Its values are stored only where they are
    // the same whichever request it answers (a repeat); anything repeating
    // it is watched as a copy.
    Owe(r, sent_at, timeout);
    c.unconfirmed = to_confirm;
    c.doubt = false;
    Keep(answer, taken, r, taken_at, repeat);
    if (!repeat) {
      out.result = Exchange_result::Held;
      return out;
    }
    Answered(r.slot, took, timeout, false);
    out.result = Exchange_result::Taken;
    return out;
  }
  if (held) {
    c.doubt = false;
    // One answer alone, too soon, and the line quiet behind it: the device
    // has become quicker (a copy has the real answer behind it). Its new
    // turn-around holds from here, or every answer would be held.
    if (too_soon && frames == 1) c.turnaround_ms = static_cast<int32_t>(std::clamp<int64_t>(took, 0, timeout));
    out.result = Exchange_result::Held;
    return out;
  }
  Answered(r.slot, took, timeout, sure && frames == 1);
  Keep(answer, taken, r, taken_at);
  out.result = Exchange_result::Taken;
  return out;
}
