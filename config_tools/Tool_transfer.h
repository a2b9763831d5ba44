// The module and converter windows' side of a transfer through the IEC
// master: the controller found for the typed number, the one hand-over
// claimed, the count-down of the master's own transfer time, the
// controller's acknowledgement watched and the request cleared at the end.
// The window fills its words and flags in the callback before the request
// is raised, so that the master taking it at once sees all of it. Main
// thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/Tool_hand_over.h"

// The window a transfer's supervision speaks through: its status lines and
// bars, its request cleared, and its texts in the window's language.
struct Tool_window_side {
  std::function<void(const std::string& line, const std::string& text)> say;
  std::function<void(const char* bar)> hide_bar;
  // The window's request and block flags cleared (Tool_transfer::Clear
  // among them).
  std::function<void()> clear;
  const char* read_status = "";
  const char* read_bar = "";
  std::string refused;    // the controller refused the read
  std::string link_lost;  // the link to the controller went while it read
  std::string sending;    // the write's words go
  // A write held back for the answer its controller owes an earlier one,
  // for up to this many seconds.
  std::function<std::string(int32_t)> owed_wait;
};

class Tool_transfer {
 public:
  // Started, refused, or nothing found; the count-down is set on success.
  Conf_request_result Start(const std::string& number_text, bool write, const std::function<void()>& fill);
  // The controller set Conf_ack: the master is done.
  bool Acknowledged() const;
  // Once a second while the read's count-down runs: when the master ended
  // the read without its words (the controller refused it, or the link to
  // it was lost) the read is over here, its bar hidden, the reason on its
  // status line and the request cleared; true then.
  bool Read_ended_early(const Tool_window_side& w);
  // The master ended the running write early: a frame was refused or never
  // confirmed (Parameter_write_result says which words).
  bool Write_failed() const;
  // The channel's request fields back to 0 (the master ends a running
  // transfer) and the hand-over released.
  void Clear();
  // Once a second while a write runs: while the master holds its words back
  // for the answer its controller owes an earlier write the line says so,
  // and once that wait is over that the words go.
  void Show_owed_wait(const Tool_window_side& w, const std::string& line);
  // One second of the window's supervision, before its count-downs: a
  // transfer that stands still past what it needs (its request untaken, or
  // a read that brought no word, for Tool_answer_seconds) is left its last
  // second, so that the tick ends it as timed out.
  void End_when_stalled();
  // Once a second while a write runs: the seconds the master still holds
  // it back for an answer its controller owes an earlier write (> 0), 0 when
  // that wait has just ended and the status line says again that the data
  // is sent, -1 when the line stays as it is.
  int32_t Owed_wait_tick();
  bool Holding() const { return holding_; }
  // A read or a write is under way: the window starts no other.
  bool Running() const { return read_active || write_active; }

  // The window's name, which the other tools' refusals give while its
  // transfer runs.
  std::string window;
  bool read_active = false;
  bool write_active = false;
  int32_t read_countdown = 0;
  int32_t write_countdown = 0;
  Controller_place at;

 private:
  bool Stalled();
  bool holding_ = false;
  bool owed_shown_ = false;
  int32_t pending_ticks_ = 0;
  int32_t words_seen_ = 0;
  int32_t quiet_ticks_ = 0;
};

// The controller slots whose Kontr is the number typed get the reset code,
// on every channel; false for an empty number.
bool Reset_controllers(const std::string& number_text, uint8_t code);
