// KV8 copy files: the operator's text backup of a whole gateway
// configuration (the image's words, object names, port and device comments
// and the formula table). Written as "ver004"; "ver002", "ver003" and the
// older files without a version line are read too. Files are Windows-1257
// with CR LF.
//
// A copy is read into a new image and a new formula table, which take the
// place of the shown ones only when the whole file has been read: a file
// that fails half-way leaves the configuration as it was, so the next
// download never sends a mix, and the window's caption and grids with it
// (its message label tells why). The controller number is written with the
// number field's unfilled places as blanks; its mask's "_" reads as blanks
// too. A copy is written beside its name and put in
// place whole, so a failed save keeps the previous backup.
//
// How to use it: the KV8 window implements Copy_file_host (its dialogs,
// number field, title, message label, change flags and grid refresh) and
// calls Save_copy_file / Open_copy_file for its "Write a COPY" and "Read
// from a COPY" commands. Main thread only.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_formulas.h"

namespace kv8_copy {

class Copy_file_host {
 public:
  virtual ~Copy_file_host() = default;
  virtual bool Kv8_idle() const = 0;
  // The file chosen, nothing when the dialog is cancelled.
  virtual std::optional<std::string> Save_dialog() = 0;
  virtual std::optional<std::string> Open_dialog() = 0;
  // "settings.txt" with the number field and the file name; may fail.
  virtual bool Save_settings_txt(const std::string& file_name) = 0;
  // The number field's text as it stands, and its new text after a read.
  virtual std::string Number_field() const = 0;
  virtual void Set_number_field(const std::string& text) = 0;
  // Kv8_setup_title; the caption becomes "KV8: " and the title.
  virtual void Set_setup_title(const std::string& title) = 0;
  virtual void Message(const std::string& text) = 0;  // Label26
  // After a whole read: every change flag set, Close_confirmed and
  // Stay_open cleared.
  virtual void Changed_by_read() = 0;
  virtual void Refresh_all_grids(int mode) = 0;
  virtual void Show_first_tab() = 0;
};

// What a reader made of a file.
struct Copy_contents {
  std::shared_ptr<TKV8_class> image;
  // Only versions 3 and 4 bring a formula table.
  std::optional<std::vector<kv8_formulas::formula_object>> formulas;
  std::optional<std::string> number_field;
  std::string version_line;  // header-less files: a first "ver…" line
  // "ERROR in reading! #n" for a word that did not convert (the read went on).
  std::string warning;
  // Empty when the whole file was read; else why not, naming the line.
  std::string failure;
};

// The most bytes a copy file may hold: the largest image's words and each of
// its names, comments and formula lines at up to KV8_text_most_chars. A
// larger file is refused before a line of it is read.
inline constexpr int64_t Copy_file_max_bytes =
    int64_t{KV8_image_words} * 8 +
    (int64_t{KV8_max_objects} + 4 + KV8_max_devices + 15 * kv8_formulas::Max_formulas + 16) * KV8_text_most_chars;

// The lines of a "ver004" copy of the image and formula table (UTF-8).
std::vector<std::string> Copy_lines(TKV8_class& image, const std::vector<kv8_formulas::formula_object>& formulas,
                                    const std::string& number_field);

// The readers, on the lines of a file (the first line included), for a
// gateway of `devices` device records.
Copy_contents Read_copy_ver002(const std::vector<std::string>& lines, int32_t devices);
Copy_contents Read_copy_ver003(const std::vector<std::string>& lines, int32_t devices);
Copy_contents Read_copy_ver004(const std::vector<std::string>& lines, int32_t devices);
Copy_contents Read_copy_old(const std::vector<std::string>& lines, int32_t devices);
// The reader the first line selects.
Copy_contents Read_copy(const std::vector<std::string>& lines, int32_t devices);

// The "Write a COPY" and "Read from a COPY" commands.
void Save_copy_file(Copy_file_host& host, kv8_formulas::formula_class& table);
void Open_copy_file(Copy_file_host& host, kv8_formulas::formula_class& table);

}  // namespace kv8_copy
