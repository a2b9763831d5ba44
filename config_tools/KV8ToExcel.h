// The KV8 object table as a spreadsheet (.xlsx): the export of every object
// record with its name, one row per object in global order under 15
// headings, and the import that replaces all object records and names from
// such a sheet.
//
// The work runs on its own thread (TEThread) while the KV8 window stays
// drawn; the thread never touches the shown image. The export's rows are
// taken on the main thread before it starts; the import builds the new
// records, names and counts aside and they take the image's place on the
// main thread only once the whole sheet has been read, so a failure or a
// "Cancel" leaves the configuration as it was. An export is written beside
// its name and moved into place whole: a "Cancel" or a failure leaves no
// file and keeps an older one. Every change of a window, message or grid is
// handed to the main thread with Synchronize.
//
// Use: the KV8 window implements KV8_excel_host and, once the operator has
// chosen the file, calls Start_excel_thread with the progress window, the
// file, the direction, the shown image and itself. It keeps its edits
// refused while Set_excel_running(true) holds, as during a gateway transfer,
// and enables "E" and "I" again on Excel_window_closed. ExcelDB's
// operations also run alone (tests, benchmarks, the fuzz target).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_rows.h"
#include "config_tools/Xlsx_workbook.h"
#include "screens/Dialogs.h"

class TExcelDKV8;

// The sheet's columns.
inline constexpr int32_t Excel_columns = 15;
inline constexpr std::array<std::string_view, Excel_columns> Excel_headings = {
    "Device nr", "Type",   "obj. address (down)", "Fn. code", "Info nr.", "Index", "Deadband %", "Min",
    "Max",       "Port 1", "Port 2",              "Port 3",   "Port 4",   "obj. addrss (up)", "object name"};
// The row texts' slot of each column.
inline constexpr std::array<int, Excel_columns> Excel_column_slots = {
    Row_device, Row_type,   Row_down_address, Row_fn_code, Row_info_nr,    Row_index, Row_deadband, Row_min,
    Row_max,    Row_port_1, Row_port_2,       Row_port_3,  Row_port_4,     Row_up_address, Row_name};

inline constexpr std::string_view Excel_error_write = "Error with excel";
inline constexpr std::string_view Excel_error_read = "Vale Faili nimi";
// The largest workbook the import opens.
inline constexpr int64_t Excel_max_file_bytes = 32 * 1024 * 1024;

enum class Excel_direction : uint8_t { Export = 0, Import = 1 };

// Set by "Cancel"; cleared when a transfer's ExcelDB is made; checked once
// per object or row.
extern std::atomic<uint8_t> Excel_abort;

// The progress window's bar as the transfer steps it. Step gives false when
// the transfer must stop at once (the program is ending).
class Excel_progress {
 public:
  virtual ~Excel_progress() = default;
  virtual bool Set_maximum(int32_t maximum) = 0;
  virtual bool Step() = 0;
};

// The KV8 window as the exchange reaches it, on the main thread.
class KV8_excel_host {
 public:
  virtual ~KV8_excel_host() = default;
  // True from the start of a transfer to its end: the window refuses its
  // commands and grid edits meanwhile.
  virtual void Set_excel_running(bool running) = 0;
  virtual void Refresh_all_grids(int32_t mode) = 0;
  virtual int32_t Fill_objects_grid(int32_t device, int32_t row) = 0;
  // A failure's text for the header's error label (Label26).
  virtual void Error_label(const std::string& text) = 0;
  // The progress window closed: "E" and "I" are enabled again.
  virtual void Excel_window_closed() = 0;
};

// What the import needs of the image, taken on the main thread.
struct Excel_devices {
  int32_t count = 0;  // N
  std::vector<uint8_t> modbus, iec103;
};
Excel_devices Excel_devices_of(TKV8_class& image);
// The export's rows from the image, in global order (main thread).
std::vector<KV8_row_texts> Excel_rows_of(TKV8_class& image);

// A cell the object record cannot hold as written.
struct Excel_refused_cell {
  int32_t row = 0;     // the sheet's row number
  int32_t column = 0;  // 0: column A
  std::string text, why;
};
// How many refused cells the refusal names one by one.
inline constexpr size_t Excel_refused_cells_named = 10;

// What an import read: for each device its records (the status object
// first), the names, and the rows taken and left.
struct Excel_import_result {
  std::vector<int32_t> counts;
  std::vector<uint16_t> records;  // 8 words an object, in global order
  std::vector<std::string> names;
  int32_t rows_read = 0;
  int32_t rows_skipped = 0;     // without a device number 1..N
  int32_t status_skipped = 0;   // a device's second "STATUS DI" row
  int32_t status_added = 0;     // devices that had none
  // Not empty when cells were refused: what the operator is told, naming them.
  std::string refusal;
  // What the import says at its end.
  std::string Summary() const;
};

enum class Excel_outcome : uint8_t { Done, Cancelled, Failed };

class ExcelDB {
 public:
  // The headings; Excel_abort := 0.
  ExcelDB();
  std::vector<std::string> headings;

  // Writes the rows to the file (beside it first). failure: why not.
  Excel_outcome Excel_export(const std::string& file_name, const std::vector<KV8_row_texts>& rows,
                             Excel_progress& progress, std::string& failure);
  // Reads the file's first sheet into result.
  Excel_outcome Excel_import(const std::string& file_name, const Excel_devices& devices, Excel_progress& progress,
                             Excel_import_result& result, std::string& failure);
  // The import of a workbook already in memory.
  Excel_outcome Import_bytes(std::string_view bytes, const Excel_devices& devices, Excel_progress& progress,
                             Excel_import_result& result, std::string& failure);
};

// The import's result in place of the image's object records (main thread).
bool Apply_excel_import(TKV8_class& image, const Excel_import_result& result);

// The dialogs' question for a workbook ("Excel file|*.xlsx").
File_question Excel_file_question(const std::string& folder = "", const std::string& file_name = "");

// Starts a transfer: the progress window's Label1 names the direction, the
// export's rows are taken (after Set_status_objects), the host is told the
// transfer runs and the progress window is shown. False, starting nothing,
// while another transfer runs.
bool Start_excel_thread(TExcelDKV8& window, const std::string& file_name, Excel_direction direction,
                        std::shared_ptr<TKV8_class> image, KV8_excel_host& host);
// A transfer's thread is running.
bool Excel_thread_running();
