// The Ralvo event viewer on any file: every whole 14-byte record becomes one
// listed row, grouped by station, with its texts; a short tail is no record,
// and nothing is read past the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "screens/Show_evn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<Evn_record> records = Parse_evn(bytes);
  if (records.size() != size / Evn_record_size) std::abort();
  const std::vector<Evn_row> rows = List_evn(records);
  if (rows.size() != records.size()) std::abort();
  unsigned last = 0;
  for (const Evn_row& r : rows) {
    const unsigned station = static_cast<unsigned>(std::stoul(r.cells[1]));
    if (station < last) std::abort();  // grouped by station, ascending
    last = station;
    if (r.cells[5].empty()) std::abort();
  }
  const std::string text = Evn_export_text({"a", "b", "c", "d", "e", "f", "g"}, rows);
  if (text.empty()) std::abort();
  return 0;
}
