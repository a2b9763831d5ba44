#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>


bool File_exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool File_is_regular(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool File_delete(const std::string& path) { return unlink(path.c_str()) == 0; }

bool Make_folder(const std::string& path) {
  struct stat st{};
  return mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

bool File_copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  const std::string tmp = to + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << in.rdbuf();
    out.flush();
    if (!out) {
      unlink(tmp.c_str());
      return false;
    }
  }
  return rename(tmp.c_str(), to.c_str()) == 0;
}

bool File_move(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  return File_copy(from, to) && unlink(from.c_str()) == 0;
}

namespace {
bool Sync_path(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

std::string Folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

bool Sync_folder_of(const std::string& path) { return Sync_path(Folder_of(path), O_RDONLY | O_DIRECTORY); }

bool Install_file(const std::string& from, const std::string& to, bool replace, std::string& error) {
  error.clear();
  if (!Sync_path(from, O_RDONLY)) return error = "cannot flush " + from + ": " + std::strerror(errno), false;
  if (replace) {
    if (rename(from.c_str(), to.c_str()) != 0)
      return error = "cannot move " + from + " to " + to + ": " + std::strerror(errno), false;
  } else if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return error = to + " exists", false;
    if (errno != EINVAL && errno != ENOSYS)
      return error = "cannot move " + from + " to " + to + ": " + std::strerror(errno), false;
    // A filesystem without the exclusive rename: a hard link fails on an
    // existing target just the same.
    if (link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return error = to + " exists", false;
      return error = "cannot move " + from + " to " + to + ": " + std::strerror(errno), false;
    }
    unlink(from.c_str());
  }
  Sync_folder_of(to);
  return true;
}

bool Replace_file(const std::string& path, const std::string& bytes, std::string& error) {
  const std::string aside = path + ".new";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    if (!out) return error = "cannot write " + aside + ": " + std::strerror(errno), false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      unlink(aside.c_str());
      return error = "cannot write " + aside, false;
    }
  }
  if (!Install_file(aside, path, true, error)) {
    unlink(aside.c_str());
    return false;
  }
  return true;
}

bool Is_executable_file(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::vector<Folder_entry> List_folder(const std::string& folder) {
  std::vector<Folder_entry> entries;
  const std::string base = folder.empty() ? "./" : folder.back() == '/' ? folder : folder + "/";
  DIR* d = opendir(base.c_str());
  if (!d) return entries;
  while (const dirent* e = readdir(d)) {
    Folder_entry entry;
    entry.name = e->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    const std::string path = base + entry.name;
    struct stat st{};
    entry.regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    entry.folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(std::move(entry));
  }
  closedir(d);
  return entries;
}

int64_t File_size(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

int64_t Free_space(const std::string& path) {
  struct statvfs vfs{};
  if (statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

std::string Current_folder() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return "./";
  std::string s(buf);
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

namespace {
// Converts with one iconv descriptor per direction; a character the target
// set lacks becomes "?" rather than cutting the text.
std::string Convert(const char* to, const char* from, const std::string& in) {
  // Both sets agree on ASCII, and most lines are nothing else: the
  // converter, costly to open, is left out for them.
  bool ascii = true;
  for (const char c : in)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return in;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out;
  out.reserve(in.size() * 2 + 4);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char buf[1024];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one input byte (a whole UTF-8 sequence when
      // reading UTF-8) and put a question mark in its place.
      size_t skip = 1;
      if (std::strcmp(from, "UTF-8") == 0) {
        const unsigned char c = static_cast<unsigned char>(*src);
        skip = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (skip > src_left) skip = src_left;
      }
      out += '?';
      src += skip;
      src_left -= skip;
    }
  }
  iconv_close(cd);
  return out;
}
}  // namespace

std::string Cp1257_to_utf8(const std::string& bytes) { return Convert("UTF-8", "CP1257", bytes); }
std::string Utf8_to_cp1257(const std::string& text) { return Convert("CP1257", "UTF-8", text); }

bool Read_text_lines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  lines.clear();
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    lines.push_back(Cp1257_to_utf8(raw));
  }
  return true;
}

std::vector<std::string> Split_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

size_t Utf8_sequence(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0, least = 0;
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, least = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, least = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, least = 0x10000;
  else return 0;
  if (i + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n + 1;
}

bool Is_valid_utf8(std::string_view s) {
  for (size_t i = 0, n = 0; i < s.size(); i += n)
    if ((n = Utf8_sequence(s, i)) == 0) return false;
  return true;
}

std::string Text_to_utf8(std::string_view bytes, bool& utf8) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  const bool has_bom = bytes.substr(0, bom.size()) == bom;
  utf8 = Is_valid_utf8(bytes);
  if (utf8) return std::string(has_bom ? bytes.substr(bom.size()) : bytes);
  return Cp1257_to_utf8(std::string(bytes));
}

bool Read_binary_file(const std::string& path, std::string& bytes, int64_t max_bytes, std::string& error) {
  bytes.clear();
  File_reader f;
  if (!f.Open(path, error)) return error = "cannot open " + path + ": " + error, false;
  const auto too_big = [&] {
    bytes.clear();
    error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  };
  if (f.Size() > max_bytes) return too_big();
  // The size may be unknown (a pipe) or grow while read: at most one byte
  // more than allowed is ever read.
  FILE* in = f.Stream_at_start();
  if (!in) return error = "cannot read " + path, false;
  char buf[65536];
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, max_bytes + 1 - static_cast<int64_t>(bytes.size())));
    const size_t got = std::fread(buf, 1, want, in);
    bytes.append(buf, got);
    if (static_cast<int64_t>(bytes.size()) > max_bytes) return too_big();
    if (got < want) break;
  }
  if (std::ferror(in)) return bytes.clear(), error = "cannot read " + path, false;
  return true;
}

bool Read_text_lines(const std::string& path, std::vector<std::string>& lines, int64_t max_bytes,
                     std::string& error, Text_code code) {
  lines.clear();
  std::string bytes;
  if (!Read_binary_file(path, bytes, max_bytes, error)) return false;
  bool utf8 = false;
  const std::string text = code == Text_code::utf8_or_cp1257 ? Text_to_utf8(bytes, utf8) : bytes;
  lines = Split_text_lines(text);
  if (code == Text_code::cp1257)
    for (std::string& line : lines) line = Cp1257_to_utf8(line);
  return true;
}

bool Read_binary_file(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool Text_file_writer::Opened(FILE* f) {
  f_ = f;
  size_ = -1;
  if (!f_) return false;
  struct stat st{};
  if (fstat(fileno(f_), &st) == 0) size_ = st.st_size;
  return true;
}

bool Text_file_writer::Open_append(const std::string& path) {
  Close();
  return Opened(std::fopen(path.c_str(), "ab"));
}

bool Text_file_writer::Open_rewrite(const std::string& path) {
  Close();
  return Opened(std::fopen(path.c_str(), "wb"));
}

bool Text_file_writer::Write_line(const std::string& utf8_line) {
  if (!f_) return false;
  // A line of ASCII alone (most log lines) is the same in both sets: it
  // goes as it is, without a converted copy.
  const bool ascii = std::all_of(utf8_line.begin(), utf8_line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string converted = ascii ? std::string() : Utf8_to_cp1257(utf8_line);
  const std::string& bytes = ascii ? utf8_line : converted;
  size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f_);
  if (written == bytes.size()) written += std::fwrite("\r\n", 1, 2, f_);
  if (size_ >= 0) size_ += static_cast<int64_t>(written);
  return written == bytes.size() + 2;
}

bool Text_file_writer::Flush() { return f_ && std::fflush(f_) == 0; }

bool Text_file_writer::Close() {
  if (!f_) return true;
  const bool ok = std::fclose(f_) == 0;
  f_ = nullptr;
  return ok;
}

int64_t Text_file_writer::Size() const { return f_ ? size_ : -1; }

bool Create_unique_file(std::string& path_template, std::string& error) {
  const int fd = mkstemp(path_template.data());
  if (fd < 0) return error = "cannot create " + path_template + ": " + std::strerror(errno), false;
  // As SQLite would create it, not private to this user.
  fchmod(fd, 0644);
  close(fd);
  return true;
}

bool File_reader::Open(const std::string& path, std::string& error) {
  Close();
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) return error = std::strerror(errno), false;
  return true;
}

void File_reader::Close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

int64_t File_reader::Size() {
  if (!f_ || fseeko(f_, 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(ftello(f_));
}

bool File_reader::Read_at(int64_t offset, void* buffer, size_t size) {
  if (!f_ || offset < 0 || fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buffer, 1, size, f_) == size;
}

FILE* File_reader::Stream_at_start() {
  if (f_) std::rewind(f_);
  return f_;
}

bool Make_unique_folder(std::string& path_template, std::string& error) {
  if (!mkdtemp(path_template.data())) return error = "cannot create " + path_template + ": " + std::strerror(errno), false;
  return true;
}

bool Remove_empty_folder(const std::string& path) { return rmdir(path.c_str()) == 0 || errno == ENOENT; }

namespace {
// Bytes at the end of a piece that begin a UTF-8 sequence the piece does not
// finish: they go with the next piece.
size_t Unfinished_utf8_tail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t length = 1;
    if ((c & 0xE0) == 0xC0) length = 2;
    else if ((c & 0xF0) == 0xE0) length = 3;
    else if ((c & 0xF8) == 0xF0) length = 4;
    return length > back ? back : 0;
  }
  return 0;
}
}  // namespace

void Text_file_pieces::Scan(std::string_view s) {
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    // Both found: the rest tells nothing more.
    if (non_utf8_line_ && utf8_line_) return;
    const auto c = static_cast<unsigned char>(s[i]);
    n = 1;
    if (c == '\r' || c == '\n') {
      // CR LF, LF and CR alone each end a line.
      if (c == '\r' || !scan_cr_) ++scan_line_;
      scan_cr_ = c == '\r';
      continue;
    }
    scan_cr_ = false;
    n = Utf8_sequence(s, i);
    if (n == 0 && !non_utf8_line_) non_utf8_line_ = scan_line_, non_utf8_byte_ = c;
    if (n > 1 && !utf8_line_) utf8_line_ = scan_line_;
    n = std::max<size_t>(n, 1);
  }
}

bool Text_file_pieces::Open(const std::string& path, int64_t max_bytes, std::string& error) {
  size_ = given_ = 0;
  text_given_ = 0;
  utf8_ = true;
  failed_ = false;
  scan_line_ = 1;
  non_utf8_line_ = utf8_line_ = 0;
  scan_cr_ = bom_ = too_large_ = false;
  if (!file_.Open(path, error)) return error = "cannot open " + path + ": " + error, false;
  const auto too_big = [&] {
    too_large_ = true;
    error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  };
  if (file_.Size() > max_bytes) return too_big();
  FILE* in = file_.Stream_at_start();
  if (!in) return error = "cannot read " + path, false;
  // The size may be unknown or grow while read: at most one byte more than
  // allowed is ever read.
  std::string piece(piece_bytes, '\0'), carry;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(piece_bytes, max_bytes + 1 - size_));
    const size_t got = std::fread(piece.data(), 1, want, in);
    size_ += static_cast<int64_t>(got);
    if (size_ > max_bytes) return too_big();
    if (got > 0) {
      if (size_ == static_cast<int64_t>(got)) bom_ = std::string_view(piece.data(), got).substr(0, 3) == "\xEF\xBB\xBF";
      carry.append(piece.data(), got);
      const size_t tail = Unfinished_utf8_tail(carry);
      Scan(std::string_view(carry).substr(0, carry.size() - tail));
      carry.erase(0, carry.size() - tail);
    }
    if (got < want) break;
  }
  if (std::ferror(in)) return error = "cannot read " + path, false;
  // A sequence the file's end cuts short is no UTF-8 either.
  if (!carry.empty() && !non_utf8_line_) non_utf8_line_ = scan_line_, non_utf8_byte_ = static_cast<uint8_t>(carry[0]);
  utf8_ = non_utf8_line_ == 0;
  if (!file_.Stream_at_start()) return error = "cannot read " + path, false;
  return true;
}

bool Text_file_pieces::Next(std::string& piece) {
  piece.clear();
  if (failed_ || given_ >= size_) return false;
  const size_t want = static_cast<size_t>(std::min<int64_t>(piece_bytes, size_ - given_));
  bytes_.resize(want);
  if (!file_.Read_at(given_, bytes_.data(), want)) {
    failed_ = true;
    return false;
  }
  std::string_view bytes = bytes_;
  if (given_ == 0 && utf8_ && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  given_ += static_cast<int64_t>(want);
  if (utf8_)
    piece.assign(bytes);
  else
    piece = Cp1257_to_utf8(bytes_);
  text_given_ += piece.size();
  return true;
}
