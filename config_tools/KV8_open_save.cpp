#include "config_tools/KV8_open_save.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <set>
#include <utility>

#include "config_tools/KV8_rows.h"
#include "core/UI_terms.h"
#include "platform/Files.h"

namespace kv8_copy {

using kv8_formulas::formula_object;
using kv8_formulas::Max_formulas;

namespace {

constexpr int Term_backup_write_failed = 283;
constexpr int Term_backup_read_failed = 284;
constexpr const char* Names_begin = "object names BEGIN";
constexpr const char* Names_end = "object names END";
constexpr const char* Old_names_mark = "####################";
// Old gateways had ten device records; their files hold them in words 80 to 159.
constexpr int32_t Old_device_words_end = 160;
constexpr int32_t Old_devices = 10;

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The number a line holds. whole: the line is that number and nothing else;
// otherwise value is what its leading part converted to (0 for none).
struct Number {
  int64_t value = 0;
  bool whole = false;
};
Number Read_number(const std::string& line) {
  const std::string t = Trim(line);
  Number n;
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, n.value);
  if (r.ec == std::errc::result_out_of_range) return {};
  if (r.ec != std::errc()) n.value = 0;
  n.whole = r.ec == std::errc() && r.ptr == e;
  return n;
}

std::string At_line(size_t index) { return " (line " + std::to_string(index + 1) + ")"; }

// The number field's mask shows its unfilled places as "_": in the file
// they are blanks, and a file that holds the mask's "_" (as copies written
// before did) reads as the same number.
std::string Mask_blanks_as_spaces(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// The window's number field holds up to three digits, unfilled places blank.
bool Is_number_field(const std::string& text) {
  const std::string t = Trim(Mask_blanks_as_spaces(text));
  return t.size() <= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the readers build before it becomes an image.
struct Draft {
  explicit Draft(int32_t n) : devices(n) {}
  int32_t devices;
  std::vector<KV8_word_cell> words;
  std::vector<std::string> names;
  std::array<std::string, 4> port_comments;
  std::vector<std::string> device_comments;

  bool Set_word(int32_t i, int64_t value) {
    if (i < 0 || i >= KV8_image_words) return false;
    if (static_cast<size_t>(i) >= words.size()) words.resize(static_cast<size_t>(i) + 1);
    words[static_cast<size_t>(i)] = {static_cast<uint16_t>(value & 0xFFFF), 1};
    return true;
  }
  bool Set_name(int32_t i, const std::string& name) {
    if (i < 0 || i >= KV8_max_objects) return false;
    if (static_cast<size_t>(i) >= names.size()) names.resize(static_cast<size_t>(i) + 1);
    names[static_cast<size_t>(i)] = name;
    return true;
  }
  int32_t Word(int32_t i) const { return static_cast<size_t>(i) < words.size() ? words[static_cast<size_t>(i)].value : 0; }
  int32_t Objects() const {
    int32_t t = 0;
    for (int32_t d = 0; d < devices; ++d) t += Word(KV8_device_area + KV8_record_words * d);
    return t;
  }
  // Checks what the gateway's memory can hold, then makes the image.
  std::string Make(Copy_contents& c) const {
    if (Objects() > KV8_max_objects)
      return "the copy holds " + std::to_string(Objects()) + " objects, the gateway at most " +
             std::to_string(KV8_max_objects);
    // A device without objects gets its status object's record here, with
    // an empty name in its place, so the names after it stay with their
    // records (the image would insert the record but not move the names).
    std::vector<KV8_word_cell> w = words;
    std::vector<std::string> n = names;
    int32_t s = 0;
    for (int32_t d = 0; d < devices; ++d) {
      const auto count_word = static_cast<size_t>(KV8_device_area + KV8_record_words * d);
      if (w.size() <= count_word) w.resize(count_word + 1);
      if (w[count_word].value == 0) {
        const auto at = static_cast<size_t>(KV8_device_area + KV8_record_words * devices + KV8_record_words * s);
        if (w.size() < at) w.resize(at);
        w.insert(w.begin() + static_cast<std::ptrdiff_t>(at), KV8_record_words, KV8_word_cell{0, 1});
        if (n.size() < static_cast<size_t>(s)) n.resize(static_cast<size_t>(s));
        n.insert(n.begin() + s, std::string());
        w[count_word] = {1, 1};
      }
      s += w[count_word].value;
    }
    if (w.size() > static_cast<size_t>(KV8_image_words) || n.size() > static_cast<size_t>(KV8_max_objects))
      return "the copy holds more than the gateway's memory once its empty devices have their status objects";
    auto image = std::make_shared<TKV8_class>(devices);
    image->Replace_words(std::move(w));
    uint8_t a = 0, b = 0;
    for (size_t i = 0; i < n.size(); ++i) image->Set_obj_name(static_cast<int32_t>(i), n[i], a, b);
    image->port_comments = port_comments;
    for (size_t d = 0; d < device_comments.size(); ++d)
      image->Set_device_comment(static_cast<int32_t>(d), device_comments[d]);
    c.image = std::move(image);
    return {};
  }
};

bool Is_header(const std::string& line, int version) {
  return line == "cnf" || line == "set" || line == "dev" || line == "obj" || line == "cal" ||
         (line == "com" && version >= 3) || line == Names_begin || line == Names_end;
}

Copy_contents Read_versioned(const std::vector<std::string>& lines, int32_t n, int version) {
  Copy_contents c;
  Draft draft(n);
  enum class Section { None, Number, Words, Comments, Names, Formulas, Done } section = Section::None;
  int32_t i = 0;
  // Every section of the version must be there with the lines its header
  // or the device records promise: a copy cut short anywhere is refused.
  std::vector<std::string> missing = {"cnf", "set", "dev", "obj", "cal", Names_begin, Names_end};
  if (version >= 3) missing.insert(missing.begin() + 4, "com");
  std::string open_header;  // the section being read, by its header
  size_t open_lines = 0;
  size_t open_at = 0;

  const std::string word_error = version == 2 ? "ERROR in reading! #1" : "ERROR in reading! #2";
  const size_t record_lines = version == 4 ? 15 : 14;
  std::vector<std::string> record;
  size_t record_start = 0;
  // The device section must be this gateway's: read with another N, the
  // objects would land in other records.
  bool in_devices = false;
  int32_t device_lines = 0;
  auto fail = [&](std::string why) {
    c.failure = std::move(why);
    return c;
  };
  // The section that ends here has the lines it promises.
  auto section_ok = [&]() -> std::string {
    const std::string h = std::exchange(open_header, std::string());
    const auto promise = [&](const std::string& what, size_t want) -> std::string {
      if (open_lines == want) return {};
      return "the \"" + h + "\" section of line " + std::to_string(open_at + 1) + " has " +
             std::to_string(open_lines) + " lines, " + what + " " + std::to_string(want);
    };
    if (h == "cnf") return promise("not", 1);
    if (h == "set") return promise("not", KV8_device_area);
    if (h == "obj")
      return promise("the device records promise", static_cast<size_t>(KV8_record_words) * static_cast<size_t>(draft.Objects()));
    if (h == "com") return promise("not", 4 + static_cast<size_t>(n));
    return {};
  };
  auto devices_ok = [&]() -> std::string {
    if (!in_devices) return {};
    in_devices = false;
    if (device_lines == KV8_record_words * n) return {};
    if (device_lines % KV8_record_words == 0)
      return "the copy is of a gateway with " + std::to_string(device_lines / KV8_record_words) +
             " devices, this one has " + std::to_string(n);
    return "the copy's device section has " + std::to_string(device_lines) + " lines, not " +
           std::to_string(KV8_record_words * n) + " for " + std::to_string(n) + " devices";
  };
  // One formula record's lines into an object; a field that is no number
  // or names no type refuses the file, naming its line.
  auto take_record = [&]() -> std::string {
    formula_object f;
    // A 32-bit field takes a signed 32-bit number, a 16-bit one its
    // unsigned or signed range: a larger number would wrap unseen.
    auto number_at = [&](size_t k, int64_t low, int64_t high, int64_t& out) -> std::string {
      const Number v = Read_number(record[k]);
      if (!v.whole) return "formula record field \"" + record[k] + "\" is no number" + At_line(record_start + k);
      if (v.value < low || v.value > high)
        return "formula record field \"" + record[k] + "\" is not a number from " + std::to_string(low) + " to " +
               std::to_string(high) + At_line(record_start + k);
      out = v.value;
      return {};
    };
    constexpr int64_t Low32 = INT32_MIN, High32 = INT32_MAX, Low16 = INT16_MIN, High16 = UINT16_MAX;
    int32_t* numbers[] = {&f.reserved1, &f.reserved2, &f.type};
    for (size_t k = 0; k < 3; ++k) {
      int64_t v = 0;
      if (std::string why = number_at(k, Low32, High32, v); !why.empty()) return why;
      *numbers[k] = static_cast<int32_t>(v);
    }
    if (f.type < 0 || f.type >= static_cast<int32_t>(kv8_formulas::Formula_type_texts.size()))
      return "formula type " + std::to_string(f.type) + " is none of the four" + At_line(record_start + 2);
    for (size_t p = 0; p < 4; ++p) f.ports[p] = Trim(record[3 + p]) == "0" ? 1 : 0;
    int64_t values[6] = {};
    const size_t value_count = version == 4 ? 6 : 5;
    for (size_t k = 0; k < value_count; ++k) {
      // Up address and deadband are 32-bit fields, the others 16-bit.
      const bool wide = k < 2;
      if (std::string why = number_at(7 + k, wide ? Low32 : Low16, wide ? High32 : High16, values[k]); !why.empty())
        return why;
    }
    f.up_address = static_cast<int32_t>(values[0]);
    f.deadband = static_cast<int32_t>(values[1]);
    f.min = static_cast<uint16_t>(values[2] & 0xFFFF);
    f.max = static_cast<uint16_t>(values[3] & 0xFFFF);
    f.DO = static_cast<uint16_t>(values[4] & 0xFFFF);
    f.alarm = version == 4 ? static_cast<uint16_t>(values[5] & 0xFFFF) : 0;
    f.object_name = record[record_lines - 2];
    f.formula = record[record_lines - 1];
    if (c.formulas->size() >= static_cast<size_t>(Max_formulas))
      return "more than " + std::to_string(Max_formulas) + " formula records" + At_line(record_start);
    c.formulas->push_back(std::move(f));
    return {};
  };

  size_t comment_line = 0;
  for (size_t ln = 1; ln < lines.size() && section != Section::Done; ++ln) {
    const std::string& line = lines[ln];
    // Inside a record, a comment block or the names every line is data, so
    // a name that reads "obj" is still a name.
    const bool data_only = (section == Section::Formulas && !record.empty()) ||
                           (section == Section::Comments && comment_line < 4 + static_cast<size_t>(n)) ||
                           (section == Section::Names && line != Names_end);
    if (!data_only && Is_header(line, version)) {
      if (const std::string why = devices_ok(); !why.empty()) return fail(why + At_line(ln));
      if (const std::string why = section_ok(); !why.empty()) return fail(why + At_line(ln));
      std::erase(missing, line);
      open_header = line;
      open_lines = 0;
      open_at = ln;
      if (line == "cnf") {
        section = Section::Number;
      } else if (line == "set") {
        section = Section::Words;
        i = 0;
      } else if (line == "dev") {
        section = Section::Words;
        i = KV8_device_area;
        in_devices = true;
        device_lines = 0;
      } else if (line == "obj") {
        section = Section::Words;
        i = KV8_device_area + KV8_record_words * n;
      } else if (line == "com") {
        section = Section::Comments;
        comment_line = 0;
      } else if (line == "cal") {
        if (version == 2) {
          section = Section::Words;  // the formula area follows the objects
        } else {
          section = Section::Formulas;
          c.formulas.emplace();
        }
      } else if (line == Names_begin) {
        section = Section::Names;
        i = 0;
      } else {
        section = Section::Done;
      }
      continue;
    }
    ++open_lines;
    switch (section) {
      case Section::Number:
        if (!Is_number_field(line))
          return fail("the controller number \"" + line + "\" is not a number of up to three digits" + At_line(ln));
        c.number_field = Trim(Mask_blanks_as_spaces(line));
        break;
      case Section::Words: {
        const Number v = Read_number(line);
        if (!v.whole) c.warning = word_error;
        if (!draft.Set_word(i, v.value)) return fail("the copy holds more words than the gateway's memory" + At_line(ln));
        ++i;
        if (in_devices) ++device_lines;
        break;
      }
      case Section::Comments:
        if (comment_line < 4)
          draft.port_comments[comment_line] = line;
        else if (comment_line < 4 + static_cast<size_t>(n))
          draft.device_comments.push_back(line);
        ++comment_line;
        break;
      case Section::Names:
        if (!draft.Set_name(i, line)) return fail("more than " + std::to_string(KV8_max_objects) + " object names" + At_line(ln));
        ++i;
        break;
      case Section::Formulas:
        if (record.empty()) record_start = ln;
        record.push_back(line);
        if (record.size() == record_lines) {
          if (const std::string why = take_record(); !why.empty()) return fail(why);
          record.clear();
        }
        break;
      default:
        break;
    }
  }
  if (const std::string why = devices_ok(); !why.empty()) return fail(why + " (end of file)");
  if (!record.empty()) return fail("the last formula record is cut short" + At_line(record_start));
  if (section != Section::Done) {
    if (const std::string why = section_ok(); !why.empty()) return fail(why + " (end of file)");
  }
  if (!missing.empty())
    return fail("the copy ends at line " + std::to_string(lines.size()) + " without its \"" + missing.front() +
                "\" section");
  if (const std::string why = draft.Make(c); !why.empty()) return fail(why);
  return c;
}

}  // namespace

std::vector<std::string> Copy_lines(TKV8_class& image, const std::vector<formula_object>& formulas,
                                    const std::string& number_field) {
  const int32_t n = image.Device_count();
  const auto present = static_cast<int32_t>(image.Word_cell_count());
  std::vector<std::string> out = {"ver004", "cnf", Mask_blanks_as_spaces(number_field), "set"};
  // A section stops early where the image ends.
  auto words = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to && i < present; ++i) out.push_back(std::to_string(image.Cell(i).value));
  };
  words(0, KV8_device_area);
  out.push_back("dev");
  const int32_t area = image.Object_area();
  words(KV8_device_area, area);
  out.push_back("obj");
  words(area, area + KV8_record_words * image.Objects_total());
  out.push_back("com");
  for (const std::string& c : image.port_comments) out.push_back(c);
  for (int32_t d = 0; d < n; ++d) out.push_back(image.Device(d).comment);
  out.push_back("cal");
  for (const formula_object& f : formulas) {
    out.push_back(std::to_string(f.reserved1));
    out.push_back(std::to_string(f.reserved2));
    out.push_back(std::to_string(f.type));
    for (uint8_t p : f.ports) out.push_back(p ? "0" : "1");
    out.push_back(std::to_string(f.up_address));
    out.push_back(std::to_string(f.deadband));
    out.push_back(std::to_string(f.min));
    out.push_back(std::to_string(f.max));
    out.push_back(std::to_string(f.DO));
    out.push_back(std::to_string(f.alarm));
    out.push_back(f.object_name);
    out.push_back(f.formula);
  }
  out.push_back(Names_begin);
  const auto names = static_cast<int32_t>(image.Name_count());
  for (int32_t g = 0; g < names; ++g) out.push_back(image.Get_obj_name(g));
  out.push_back(Names_end);
  return out;
}

Copy_contents Read_copy_ver002(const std::vector<std::string>& lines, int32_t devices) {
  return Read_versioned(lines, devices, 2);
}
Copy_contents Read_copy_ver003(const std::vector<std::string>& lines, int32_t devices) {
  return Read_versioned(lines, devices, 3);
}
Copy_contents Read_copy_ver004(const std::vector<std::string>& lines, int32_t devices) {
  return Read_versioned(lines, devices, 4);
}

Copy_contents Read_copy_old(const std::vector<std::string>& lines, int32_t n) {
  Copy_contents c;
  Draft draft(n);
  int32_t i = 0;
  bool names = false;
  bool version_seen = false;
  // The words must all be there before the names begin: the general words
  // and the ten device records, then the object records they count.
  int64_t words_read = 0;
  auto words_promised = [&] {
    int64_t objects = 0;
    for (int32_t d = 0; d < Old_devices; ++d) objects += draft.Word(KV8_device_area + KV8_record_words * d);
    return int64_t{Old_device_words_end} + KV8_record_words * objects;
  };
  auto words_short = [&](size_t ln, const std::string& where) {
    c.failure = "the copy's words stop " + where + " " + std::to_string(ln + 1) + ": " + std::to_string(words_read) +
                " of the " + std::to_string(words_promised()) + " words its device records promise";
    return c;
  };
  for (size_t ln = 0; ln < lines.size(); ++ln) {
    const std::string& line = lines[ln];
    if (i == 0 && !version_seen && !names && line.compare(0, 3, "ver") == 0) {
      c.version_line = line;
      version_seen = true;
      continue;
    }
    if (names) {
      if (!draft.Set_name(i, line)) {
        c.failure = "more than " + std::to_string(KV8_max_objects) + " object names" + At_line(ln);
        return c;
      }
    } else if (line == Old_names_mark) {
      if (words_read < words_promised()) return words_short(ln, "at line");
      names = true;
      i = -1;
    } else if (!line.empty() && line[0] == '#') {
      const Number v = Read_number(line.substr(1));
      if (!v.whole || v.value < 0 || v.value > 0xFFFF)
        c.warning = "ERROR in reading! #3";
      else
        c.number_field = std::to_string(v.value);
      continue;  // takes no position
    } else {
      const Number v = Read_number(line);
      if (!v.whole && words_read < words_promised()) return words_short(ln, "at line");
      if (!v.whole) {
        // The line is lost and the names begin after it.
        c.warning = "ERROR in reading! #4";
        names = true;
        i = -1;
      } else if (!draft.Set_word(i, v.value)) {
        c.failure = "the copy holds more words than the gateway's memory" + At_line(ln);
        return c;
      } else {
        ++words_read;
      }
    }
    ++i;
    if (!names && i == Old_device_words_end) i = KV8_device_area + KV8_record_words * n;
  }
  if (!names && words_read < words_promised()) return words_short(lines.size() - 1, "at its last line,");
  // Old files have no status objects: each device (with a version line,
  // those past the first ten) gets one before its objects.
  int32_t s = 0;
  for (int32_t d = 0; d < n; ++d) {
    const int32_t count_word = KV8_device_area + KV8_record_words * d;
    if (!version_seen || d >= Old_devices) {
      const int32_t w = KV8_device_area + KV8_record_words * n + KV8_record_words * s;
      if (draft.words.size() < static_cast<size_t>(w)) draft.words.resize(static_cast<size_t>(w));
      draft.words.insert(draft.words.begin() + w, KV8_record_words, KV8_word_cell{0, 1});
      if (draft.names.size() < static_cast<size_t>(s)) draft.names.resize(static_cast<size_t>(s));
      draft.names.insert(draft.names.begin() + s, std::string());
      draft.Set_word(count_word, draft.Word(count_word) + 1);
      if (draft.words.size() > static_cast<size_t>(KV8_image_words) ||
          draft.names.size() > static_cast<size_t>(KV8_max_objects)) {
        c.failure = "the copy holds more than the gateway's memory once its status objects are added";
        return c;
      }
    }
    s += draft.Word(count_word);
  }
  if (const std::string why = draft.Make(c); !why.empty()) c.failure = why;
  return c;
}

Copy_contents Read_copy(const std::vector<std::string>& lines, int32_t devices) {
  const std::string first = lines.empty() ? std::string() : lines[0];
  if (first == "ver002") return Read_copy_ver002(lines, devices);
  if (first == "ver003") return Read_copy_ver003(lines, devices);
  if (first == "ver004") return Read_copy_ver004(lines, devices);
  return Read_copy_old(lines, devices);
}

void Save_copy_file(Copy_file_host& host, kv8_formulas::formula_class& table) {
  const auto name = host.Save_dialog();
  if (!name) return;
  host.Save_settings_txt(*name);  // its failure does not stop the copy
  const std::vector<std::string> lines = Copy_lines(*KV8_config(), table.Objects(), host.Number_field());
  std::string bytes, why;
  for (size_t ln = 0; ln < lines.size() && why.empty(); ++ln) {
    const std::string& line = lines[ln];
    if (const std::string trouble = KV8_text_trouble(line); !trouble.empty())
      why = "\"" + line + "\" " + trouble + At_line(ln);
    bytes += Utf8_to_cp1257(line) + "\r\n";
  }
  if (why.empty()) Replace_file(*name, bytes, why);
  host.Set_setup_title(*name);
  if (!why.empty()) host.Message(UI_text(Term_backup_write_failed) + ": " + why);
}

void Open_copy_file(Copy_file_host& host, kv8_formulas::formula_class& table) {
  if (!host.Kv8_idle()) return;
  const auto name = host.Open_dialog();
  if (!name) return;
  host.Save_settings_txt(*name);
  std::vector<std::string> lines;
  std::string error;
  if (!Read_text_lines(*name, lines, Copy_file_max_bytes, error) || lines.empty()) {
    host.Set_setup_title("Error reading: " + *name);
    // The label speaks of this file, never of the one before.
    host.Message(UI_text(Term_backup_read_failed) + ": " + (error.empty() ? "the file is empty" : error));
    return;
  }
  Copy_contents c = Read_copy(lines, KV8_config()->Device_count());
  if (!c.failure.empty()) {
    // The configuration shown stays, and so do the caption that names its
    // file and the grids: a refresh would put what the shown image's words
    // say over the reason the file was refused.
    host.Message(UI_text(Term_backup_read_failed) + ": " + c.failure);
    host.Show_first_tab();
    return;
  }
  host.Set_setup_title(*name);
  host.Message(c.warning.empty() ? "-" : c.warning);
  Install_KV8_config(c.image);
  if (c.formulas) table.Objects() = std::move(*c.formulas);
  if (c.number_field) host.Set_number_field(*c.number_field);
  host.Changed_by_read();
  host.Refresh_all_grids(1);
  host.Show_first_tab();
}

}  // namespace kv8_copy
