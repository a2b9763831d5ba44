// File operations and the system's text files. Text files are Windows-1257
// (Baltic) on disk and UTF-8 inside the program.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

bool File_exists(const std::string& path);
// A regular file (not a folder, device or link to none).
bool File_is_regular(const std::string& path);
bool File_delete(const std::string& path);
// Makes a folder (its parent must exist); true when it is there afterwards.
bool Make_folder(const std::string& path);
bool File_copy(const std::string& from, const std::string& to);
// Moves, replacing an existing target.
bool File_move(const std::string& from, const std::string& to);

// Puts a finished file in place of another in one step: the new file's
// bytes reach the disk, it is renamed onto the target (never over an
// existing one when replace is false) and the folder's entry is flushed, so
// that a power cut leaves the old file or the new one, whole. Both paths
// must be on one filesystem. error says why it failed.
bool Install_file(const std::string& from, const std::string& to, bool replace, std::string& error);
// Writes the bytes beside path and installs them in its place.
bool Replace_file(const std::string& path, const std::string& bytes, std::string& error);
// Flushes the entry of the folder that holds path.
bool Sync_folder_of(const std::string& path);
// A regular file that this program may run.
bool Is_executable_file(const std::string& path);

// One name in a folder. regular: a plain file itself (a link never counts);
// folder: a folder, or a link to one.
struct Folder_entry {
  std::string name;
  bool regular = false;
  bool folder = false;
};
// The names in a folder ("." and ".." left out), in no particular order;
// empty when it cannot be read.
std::vector<Folder_entry> List_folder(const std::string& folder);

// Size in bytes; -1 when the file cannot be read.
int64_t File_size(const std::string& path);
// Free bytes of the filesystem that holds the path; -1 when unknown.
int64_t Free_space(const std::string& path);
std::string Current_folder();  // with a trailing "/"

std::string Cp1257_to_utf8(const std::string& bytes);
std::string Utf8_to_cp1257(const std::string& text);

// Reads a whole text file as lines (CR/LF or LF stripped), converted to UTF-8.
// False when the file cannot be opened.
bool Read_text_lines(const std::string& path, std::vector<std::string>& lines);
// Reads a whole file as it is. False when it cannot be opened or read.
bool Read_binary_file(const std::string& path, std::string& bytes);

// The lines of a text, each without its LF or CR LF.
std::vector<std::string> Split_text_lines(std::string_view text);

// The code a text file is read in.
enum class Text_code {
  cp1257,          // the station's own files
  utf8_or_cp1257,  // valid UTF-8 (its byte order mark left out) as it is, anything else as Windows-1257
};
// Text_code::utf8_or_cp1257 applied to bytes; utf8 tells which it was.
std::string Text_to_utf8(std::string_view bytes, bool& utf8);
// The bytes are valid UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF).
bool Is_valid_utf8(std::string_view bytes);
// The bytes of the valid UTF-8 sequence that begins at s[i] (1 for ASCII),
// 0 when none begins there (i < s.size()).
size_t Utf8_sequence(std::string_view s, size_t i);

// Read_text_lines for a file that must hold at most max_bytes: its size is
// checked before a line is read and no more than that is ever read, so a
// large file picked by mistake costs nothing. False with the reason in error
// (the file cannot be opened or read, or it is larger).
bool Read_text_lines(const std::string& path, std::vector<std::string>& lines, int64_t max_bytes,
                     std::string& error, Text_code code = Text_code::cp1257);
// Read_binary_file for a file that must hold at most max_bytes, bounded in
// the same way; bytes stay empty when it fails.
bool Read_binary_file(const std::string& path, std::string& bytes, int64_t max_bytes, std::string& error);

// A text file written line by line in Windows-1257 with CR LF line ends.
class Text_file_writer {
 public:
  Text_file_writer() = default;
  ~Text_file_writer() { Close(); }
  Text_file_writer(const Text_file_writer&) = delete;
  Text_file_writer& operator=(const Text_file_writer&) = delete;

  bool Open_append(const std::string& path);
  bool Open_rewrite(const std::string& path);
  bool Is_open() const { return f_ != nullptr; }
  bool Write_line(const std::string& utf8_line);
  bool Flush();
  bool Close();
  // The bytes in the file: what it had when opened and what was written
  // since (a log checks it before every line, so it is counted, not asked).
  int64_t Size() const;

 private:
  bool Opened(FILE* f);
  FILE* f_ = nullptr;
  int64_t size_ = -1;
};

// Creates a new empty file, readable by all as SQLite would create it, whose
// name is path_template with its last six characters ("XXXXXX") made unique;
// path_template then names it. False with the reason in error.
bool Create_unique_file(std::string& path_template, std::string& error);

// A file opened for reading only: checked by its bytes before a library that
// takes a C stream reads it.
class File_reader {
 public:
  File_reader() = default;
  ~File_reader() { Close(); }
  File_reader(const File_reader&) = delete;
  File_reader& operator=(const File_reader&) = delete;

  // False with the system's reason in error.
  bool Open(const std::string& path, std::string& error);
  void Close();
  // Bytes in the file; -1 when unknown.
  int64_t Size();
  // Reads exactly size bytes from offset; false when they are not all there.
  bool Read_at(int64_t offset, void* buffer, size_t size);
  // The stream at the start of the file; owned here, closed with the reader.
  FILE* Stream_at_start();

 private:
  FILE* f_ = nullptr;
};

// A text file of Text_code::utf8_or_cp1257 read piece by piece as UTF-8, so
// that a large file costs a piece of memory, not the file's bytes and their
// text: Open reads it through once to tell its code (and that it holds at
// most max_bytes), then Next gives its text a piece at a time.
class Text_file_pieces {
 public:
  // False with the reason in error (the file cannot be opened or read, or
  // it is larger than max_bytes).
  bool Open(const std::string& path, int64_t max_bytes, std::string& error);
  // The next piece of its text into piece (emptied first); false at the
  // end, and when the file could not be read as it was at Open (Failed).
  bool Next(std::string& piece);
  bool Utf8() const { return utf8_; }
  // Open refused the file as larger than max_bytes.
  bool Too_large() const { return too_large_; }
  // The first line (from 1; CR LF, LF or CR end one) holding a byte that is
  // not UTF-8, and the first holding a UTF-8 sequence of more than one byte
  // (a byte order mark among them); 0 for none. Both: the file mixes two
  // codes, and reading it whole as Windows-1257 garbles its UTF-8 letters.
  int64_t Non_utf8_line() const { return non_utf8_line_; }
  uint8_t Non_utf8_byte() const { return non_utf8_byte_; }  // that line's first such byte
  bool Bom() const { return bom_; }  // the file begins with the UTF-8 byte order mark
  int64_t Utf8_line() const { return utf8_line_; }
  int64_t Size() const { return size_; }
  // Bytes of the file given so far, and of the text they made.
  int64_t Given() const { return given_; }
  uint64_t Text_given() const { return text_given_; }
  bool Failed() const { return failed_; }

  static constexpr size_t piece_bytes = 1 << 20;

 private:
  void Scan(std::string_view bytes);
  File_reader file_;
  std::string bytes_;
  int64_t scan_line_ = 1, non_utf8_line_ = 0, utf8_line_ = 0;
  bool scan_cr_ = false, bom_ = false, too_large_ = false;
  uint8_t non_utf8_byte_ = 0;
  int64_t size_ = 0, given_ = 0;
  uint64_t text_given_ = 0;
  bool utf8_ = false, failed_ = false;
};

// A new empty folder whose name is path_template with its last six
// characters ("XXXXXX") made unique; path_template then names it. False with
// the reason in error.
bool Make_unique_folder(std::string& path_template, std::string& error);
// Removes an empty folder; true when it is gone.
bool Remove_empty_folder(const std::string& path);
