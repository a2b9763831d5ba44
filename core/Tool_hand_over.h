// What the device configuration tools (the gateway, module and converter
// windows) and the IEC master hand each other: the word tables with their
// confirmation bytes, the block geometry and request flags of the windows,
// the progress values, and the calls into the windows. It lives below the
// master so that the master reaches it without reaching the windows; the
// windows register into it when they exist.
//
// The windows write their tables and flags on the main thread and the
// master reads them on its own: every field is atomic, and a word is read
// once when it is packed.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// One parameter word of a tool table and its confirmation byte: cleared
// when the word goes out, set when the device confirms the same value or
// when a read brings the word.
struct Tool_word {
  std::atomic<uint16_t> Value{0};
  std::atomic<uint8_t> Confirmed{0};
};

// The converter: common words of IOA 64512 + n - 1 (n 1..32; the window
// writes 1..27), and 6 devices of 132 words at 64544 + 132 (d - 1) + w - 1.
constexpr int32_t Converter_common_ioa = 64512;
constexpr int Converter_common_count = 32;
constexpr int Converter_common_written = 27;
constexpr int32_t Converter_device_ioa = 64544;
constexpr int Converter_devices = 6;
constexpr int Converter_device_count = 132;
extern Tool_word Converter_common_words[Converter_common_count + 1];                    // 1-based
extern Tool_word Converter_device_words[Converter_devices + 1][Converter_device_count + 1];  // 1-based

// The module: common words 1..15 (words 1..12 written) at 0xFC00 + n - 1,
// and the block tables of 16 words a row, row r field f at (r - 1) 16 + f - 1.
constexpr int32_t Module_common_ioa = 0xFC00;
constexpr int Module_common_count = 15;
constexpr int Module_common_written = 12;
constexpr int Module_row_words = 16;
constexpr int Module_block_rows = 64;
constexpr int Module_block_words = Module_block_rows * Module_row_words;
extern Tool_word Module_common_words[Module_common_count + 1];  // 1-based
extern Tool_word Module_analog_table[Module_block_words];
extern Tool_word Module_digital_table[Module_block_words];
extern Tool_word Module_formula_table[Module_block_words];
extern Tool_word Module_control_table[Module_block_words];

// The block geometry of the module window's page menus.
extern std::atomic<int32_t> Module_analog_base, Module_analog_fields, Module_analog_rows;
extern std::atomic<int32_t> Module_digital_base, Module_digital_fields, Module_digital_rows;
extern std::atomic<int32_t> Module_formula_fields, Module_formula_rows;
extern std::atomic<int32_t> Module_control_base, Module_control_fields, Module_control_rows;

// The windows' write requests, one block at a time.
extern std::atomic<uint8_t> Converter_common_write, Converter_devices_write;
extern std::atomic<uint8_t> Module_common_write, Module_analog_write, Module_digital_write, Module_control_write;

// Percent of the running transfer, stored by the master after each frame.
extern std::atomic<double> Transfer_progress;
// Words of a module or converter read: received (counted where the words
// are stored) and expected (set by the window when it starts the read).
extern std::atomic<int32_t> Tool_words_received;
extern std::atomic<int32_t> Tool_words_expected;

// How the master ended the last parameter write: every frame confirmed, a
// frame refused (negative activation confirmation), or a frame whose
// confirmation never came (the time ran out, the controller failed, the link
// was closed). First and last are the words of the frame concerned, as the
// request numbers them (the gateway's word indexes for a KV8 write); the
// master stores them before the verdict, and a request sets Running.
// Link_lost: the connection closed or the controller failed with a frame in
// flight; the words before it (written, up to written_last, 0 none) are in
// the device, not activated, as no reset followed them. Not_confirming: the
// controller left its parameter frames unanswered on two writes in a row;
// this write sent nothing, and the next one goes as any other.
enum class Parameter_verdict : uint8_t { Running, Done, Refused, Unconfirmed, Link_lost, Not_confirming };
struct Parameter_write_end {
  std::atomic<Parameter_verdict> verdict{Parameter_verdict::Running};
  std::atomic<int32_t> first{0};
  std::atomic<int32_t> last{0};
  std::atomic<int32_t> written_first{0};
  std::atomic<int32_t> written_last{0};
};
extern Parameter_write_end Parameter_write_result;
// The words of a failed frame and what became of them, in English: "The
// controller refused words 3 to 22"; "" while running or when done.
std::string Parameter_failure_text(Parameter_verdict v, int32_t first, int32_t last, int32_t written_first = 0,
                                   int32_t written_last = 0);
// The same of the last write the master ended.
std::string Parameter_write_failure();

// While the running write holds its first frame back for the answer its
// controller still owes a frame of a write given up, the master publishes,
// for the request it took (its serial), the seconds that wait may still
// last; 0 once it holds nothing back. Owed_wait_seconds gives them to the
// window of the request that holds the hand-over, 0 to any other.
void Publish_owed_wait(uint32_t serial, int32_t seconds);
int32_t Owed_wait_seconds();
// What such a write waits for, in English: "Waiting for the controller's
// answer to the previous write (up to 25 s)".
std::string Owed_wait_text(int32_t seconds);
// The running write waits for the new connection the master opens for it
// (published as the owed wait is, cleared by it); the window of the request
// that holds the hand-over says so in Connection_wait_text.
void Publish_connection_wait(uint32_t serial);
bool Connection_wait_shown();
inline constexpr const char* Connection_wait_text = "Waiting for a new connection to the controller";

// The table word of a block at row and field (1-based); nullptr outside the
// table.
Tool_word* Module_block_word(Tool_word* table, int32_t row, int32_t field);

// The progress bars the master sets (positions 0..100).
enum class Tool_bar : uint8_t {
  Converter_common,   // TForm17_IEC_converter_config.ProgressBar2
  Converter_devices,  // TForm17_IEC_converter_config.ProgressBar3
  Converter_read,     // TForm17_IEC_converter_config.ProgressBar1
  Module_common,      // TForm15_ralvo_config_old.ProgressBar2
  Module_blocks,      // TForm15_ralvo_config_old.ProgressBar1
  Module_read,        // TForm15_ralvo_config_old.ProgressBar3
};

// The three tool windows as the master and the core see them. The window
// calls run on the main thread (the master hands them over through its
// synchronised call); the image calls come from the master's thread and the
// registered side keeps them safe against its own window.
class Tool_windows {
 public:
  virtual ~Tool_windows() = default;
  // Gateway window.
  virtual void Refresh_progress_bar_1(int16_t value) = 0;
  virtual void Hide_progress_bar_1() = 0;
  virtual void Refresh_all_grids(int32_t mode) = 0;
  // Module and converter windows.
  virtual void Set_progress(Tool_bar bar, int position) = 0;
  // The progress display of a transfer asked for a controller.
  virtual void Start_progress(int16_t kontr, bool write) = 0;
  // The gateway configuration image.
  virtual int32_t Image_word_count() = 0;
  virtual uint16_t Get_word(int32_t index) = 0;
  virtual bool Set_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b, uint16_t mask) = 0;
};

// The tools register here when they are built; nullptr unregisters.
void Register_tool_windows(std::shared_ptr<Tool_windows> windows);
std::shared_ptr<Tool_windows> Registered_tool_windows();

// A controller number typed into a three-digit mask field: the mask's
// blanks ("_") dropped from its first four characters, the rest read as a
// decimal number. Nothing when only blanks are left or anything but digits.
std::optional<int32_t> Typed_controller_number(const std::string& text);

// Where a controller number lives: the first channel 1..150 and, within it,
// the first slot 1..32 whose Kontr is the number. Number 0 is an empty
// slot's, never a controller's.
struct Controller_place {
  int channel = 0;
  int slot = 0;
};
std::optional<Controller_place> Find_controller_slot(int32_t kontr);

// What became of a tool's transfer request.
enum class Conf_request_result : uint8_t {
  Requested,
  No_number,         // the number field holds nothing but blanks
  No_controller,     // no slot carries the number: nothing is requested
  Transfer_running,  // another transfer holds the hand-over
  Out_of_range,      // no words, or a last word the controller's IOA cannot carry
  Not_iec,           // the controller's channel has no IEC master to carry the words
};
// The fixed English text of a refusal, "" for Requested.
std::string Conf_request_text(Conf_request_result r);

// The gateway tool's read of the whole parameter memory, and its write of
// words first..last, from the controller whose number the text holds. Only
// one transfer runs at a time over all tools: a request claims the hand-over
// and keeps it until Release_tool_transfer. Conf_words_sent is zeroed and the
// KV8 flags set before the controller field, and Conf_request is set last,
// so that a master taking the request at once sees the whole of it; the
// progress display starts then.
Conf_request_result Request_conf_read(const std::string& kontr);
Conf_request_result Request_conf_write(const std::string& kontr, int32_t first, int32_t last);
// True while a transfer holds the hand-over.
bool Tool_transfer_running();
// True while the held transfer's request waits for its master to take it.
bool Conf_request_pending();
// A tool's transfer goes through the IEC master of the controller's channel;
// a controller of another protocol takes none.
bool Takes_parameter_transfers(const Controller_place& at);
// The module and converter windows raise their requests themselves: they
// claim the hand-over for the controller's channel first, under their
// window's name; false while another transfer holds it.
bool Claim_tool_transfer(int channel, int16_t kontr, bool write, const std::string& window);
// The name of the window whose transfer holds the hand-over, "" while none
// does or the gateway tool's own does.
std::string Tool_transfer_window();
// The transfer is over (done or given up): the next request may come.
void Release_tool_transfer();
// The number of the request that holds the hand-over (0 while none does):
// the master keeps it when it takes the request.
uint32_t Held_transfer_serial();
// The master's end of the write it took as request serial: the verdict and
// the words concerned published and a gateway write's flags cleared, all
// only while that request still holds the hand-over. False when the window
// took it back (cancelled, given up) and perhaps raised another meanwhile:
// nothing of the other is touched.
bool End_tool_write(uint32_t serial, Parameter_verdict verdict, int32_t first, int32_t last,
                    int32_t written_first = 0, int32_t written_last = 0);
// How the master ended a read: at its termination, refused by the
// controller, or with the link to the controller gone (the connection
// closed, the controller stopped answering).
enum class Read_end : uint8_t { None, Done, Refused, Link_lost };
// The master's end of the read it took as request serial (published for the
// window to say so), and a gateway read's flag cleared (gateway tells
// whether it was set), all only while that read still holds the hand-over
// and only once. False when the window took it back and perhaps raised
// another meanwhile (nothing of the other is touched), or when it had ended
// already.
bool End_tool_read(uint32_t serial, Read_end how, bool& gateway);
// The master ended the read that holds the hand-over without its words:
// Refused or Link_lost; None otherwise.
Read_end Tool_read_ended_early();
// The give-up: a request the master has not taken yet is taken back, so
// that a controller coming back later does not start it. True when it was
// still pending.
bool Withdraw_conf_request();
// A read taken back by its window (cancelled, given up): its request
// withdrawn when still pending, and the channel's transfer time ended when
// the master took it, so that the master holds nothing back for it.
void Take_back_tool_transfer();
// A transfer that moves no word for this long, or whose request nobody
// takes, stands still: the windows end it then, not at the channel's
// transfer time.
inline constexpr int32_t Tool_answer_seconds = 60;

// Seconds a transfer to or from a tool may take, by the channel's
// Baud_index 1..12; index 0 (a rate not in the table) takes the slowest.
// The master holds the transfer this long and the windows count down as
// long, so that neither gives up while the other still works.
inline constexpr int16_t Conf_timeout_table[13] = {3600, 3600, 3600, 3600, 2400, 1200,
                                                  600,  300,  300,  150,  120,  90, 60};
// Network lines (GPRS and TCP) take five times as long.
inline constexpr int16_t Conf_network_factor = 5;
// The time of a transfer over a channel of this protocol and baud index.
int16_t Conf_transfer_seconds(uint8_t protocol_code, int32_t baud_index);

// The percentage of done of whole, 0 when nothing is expected.
double Percent_of(int32_t done, int32_t whole);

// Tables, geometry, flags and counts back to their start, the registration
// dropped.
void Reset_tool_hand_over();
