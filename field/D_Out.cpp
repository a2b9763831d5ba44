// The dial-out modem thread.
#include "field/D_Out.h"

#include <cctype>

#include "codec/Hayes.h"
#include "core/Channel_table.h"
#include "core/Logs.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"

namespace {
constexpr int Carrier_drop_pause_ms = 300;

// The argument is ignored: the line settings come from entry 1 of Dial_out_table, just as Idle and
// Dial use entry 1 of Dial_out_number.
Line_record Dial_out_line(uint8_t) { return Line_record(Dial_out_table[1]); }

const Field_class D_Out_class = [] {
  Field_class c;
  c.name = "D_OUT";
  c.class_name = "Comm_D_Out";
  c.rts_by_hand = true;
  c.line_of = &Dial_out_line;
  return c;
}();

// The text of a number for the log: what is not printable shows as "?".
std::string Printable(const std::string& s) {
  std::string t = s.substr(0, 40);
  for (char& c : t)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  return t;
}
}  // namespace

// The number is pasted into an ATD command line, so a control character such as CR, which would
// end that line early, has to be refused. Spaces and hyphens are refused too: "+372555" passes,
// "+372 555" does not. Letters pass in either case.
bool Is_dial_number(const std::string& number) {
  if (number.empty()) return false;
  for (char c : number) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!std::isdigit(static_cast<unsigned char>(c)) && u != '+' && u != '*' && u != '#' && u != ',' && u != 'W' &&
        u != 'P' && u != 'T')
      return false;
  }
  return true;
}

// Gives the first non-blank line in upper case, so that the classifier can compare whole lines:
// "\r\nBusy \r\nOK" becomes "BUSY".
std::string Dial_answer_line(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && (text[b] == '\r' || text[b] == '\n' || text[b] == ' ')) ++b;
  size_t e = b;
  while (e < text.size() && text[e] != '\r' && text[e] != '\n') ++e;
  std::string line = text.substr(b, e - b);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return line;
}

// Only the listed results, as words or as numeric codes, count as a call that was not made. Any
// other text, "NO CARRIER" included, gives went_out, and the whole line must match, so "BUSY 1"
// does too.
Dial_answer Classify_dial_answer(const std::string& text) {
  if (text.empty()) return Dial_answer::none;
  const std::string line = Dial_answer_line(text);
  if (line == "NO DIALTONE" || line == "NO DIAL TONE" || line == "ERROR" || line == "BUSY" || line == "4" ||
      line == "6" || line == "7")
    return Dial_answer::not_out;
  return Dial_answer::went_out;
}

// boca_ is fixed here for the life of the thread. It selects the pair of modem lines: RTS and CTS
// when set, DTR and DCD otherwise.
Comm_D_Out::Comm_D_Out(uint8_t record, Thread_mark mark)
    : Field_thread(record, std::move(mark), D_Out_class), boca_(Conf.offline_control == 1) {}

// A missing port or a failed read of the lines also gives false, so Idle then takes it that there
// is no carrier to drop.
bool Comm_D_Out::Carrier() {
  Modem_lines lines;
  if (!Port() || !Port()->Get_modem_lines(lines)) return false;
  return boca_ ? lines.cts : lines.dcd;
}

bool Comm_D_Out::Raise_line() {
  if (!Port()) return false;
  return boca_ ? Port()->Set_rts(true) : Port()->Set_dtr(true);
}

void Comm_D_Out::Drop_line() {
  if (!Port()) return;
  boca_ ? Port()->Set_rts(false) : Port()->Set_dtr(false);
}

std::string Comm_D_Out::Drain(int most) {
  std::string got;
  uint8_t b = 0;
  while (static_cast<int>(got.size()) < most && !Terminated() && Read_answer(&b, 1, 0) == 1)
    got.push_back(static_cast<char>(b));
  return got;
}

Comm_D_Out::Answer Comm_D_Out::Await_answer(const std::string& command) {
  // The echo of the command is no answer: the result code of the call comes
  // after it, seconds later. What is read is bounded by the echo and the
  // longest answer, so a line that never ends one neither holds the call
  // nor grows the text.
  const size_t most = command.size() + Answer_max;
  std::string got;
  uint8_t b = 0;
  for (int i = 0; i < Answer_rounds && !Terminated(); ++i) {
    Pause(Answer_round_ms);
    if (Read_answer(&b, 1, 0) != 1) continue;
    got += static_cast<char>(b);
    // The subtraction is unsigned but cannot wrap: a round that reaches `most` returns below, so
    // here the text holds at most `most` octets, the new one included.
    got += Drain(static_cast<int>(most - got.size()));
    // The whole text is examined again after each read, because the echo and the answer may arrive
    // in pieces.
    const Hayes_reply r = Hayes_after_echo(got, command);
    if (r.complete) return {r.answer.substr(0, Answer_max), false};
    if (got.size() >= most || r.answer.size() >= static_cast<size_t>(Answer_max))
      return {r.answer.substr(0, Answer_max), true};
  }
  // Rounds used up or the thread ending: whatever came so far is returned, possibly empty, and not
  // as too long.
  return {Hayes_after_echo(got, command).answer, false};
}

// Several channels may share one number, so the loop goes on after a match and marks each of them.
void Comm_D_Out::Mark_present(const std::string& number) {
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!ch.In_use || ch.TELEFONI_NR != number) continue;
    Set_status_bit(ch.Ralvo_aadr, ch.OLEMASOLU_TS, 1);
    Set_BI_status_object(ch.OLEMASOLU_BI_IEC_S, 1);
  }
}

void Comm_D_Out::Step() {
  if (Step_state == Dial_out_dial)
    Dial();
  else
    Idle();
}

void Comm_D_Out::Idle() {
  Step_state = Dial_out_idle;
  Pause(Idle_pause_ms);
  if (!Port_open()) {
    if (Terminated() || !Open_port()) return;
  }
  Drain();
  if (Carrier()) {
    Drop_line();
    Pause(Carrier_drop_pause_ms);
    Drain();
    Record().Dial_out_dialling = 0;
  }
  // The number is only looked at here; Dial takes it from the queue once the line is up.
  if (!Dial_out_number[1].Peek().empty()) {
    Record().Dial_out_dialling = 1;
    Step_state = Dial_out_dial;
  }
}

void Comm_D_Out::Dial() {
  // Set before anything can return, so each way out of Dial leads back to Idle.
  Step_state = Dial_out_idle;
  // The number stays queued for the next idle pass when the line does not
  // come up.
  if (!Raise_line()) return;
  if (Port()) Port()->Purge(true, false);
  // Once taken, the number is not put back: a refused or failed call is not repeated from here.
  const std::string number = Dial_out_number[1].Take();
  if (!Is_dial_number(number)) {
    Write_cs_log("Dial out number refused: \"" + Printable(number) + "\", port :", 0, Line_settings().Port());
  } else {
    const std::string command = "ATD" + number + "\r\n";
    Send(reinterpret_cast<const uint8_t*>(command.data()), static_cast<int>(command.size()), 0);
    const Answer answer = Await_answer(command);
    // An answer cut short by the thread ending proves nothing about the call, so no channel is
    // marked and nothing is logged.
    if (Terminated()) {
      Drop_line();
      Record().Dial_out_dialling = 0;
      return;
    }
    if (answer.too_long)
      Write_cs_log("Dial out answer without a line end: \"" + Printable(answer.text) + "\", port :", 0,
                   Line_settings().Port());
    else if (Classify_dial_answer(answer.text) == Dial_answer::not_out)
      Write_cs_log("Dial out call not made: \"" + Printable(Dial_answer_line(answer.text)) + "\", port :", 0,
                   Line_settings().Port());
    else
      Mark_present(number);
  }
  Drop_line();
  Record().Dial_out_dialling = 0;
}

void Register_D_Out_class() { Register_field_class<Comm_D_Out>(D_Out_class); }
