// The .xlsx reader and the spreadsheet import on any workbook. The first
// byte chooses what the rest is: a whole file as it would come from a disk
// (the zip container through libzip), or a sheet and its shared strings
// (split at the first zero byte) packed here into a sound container, so
// that the XML of the parts is reached past the container's checksums.
// Whatever it holds, the reader stays within its bounds and an import ends
// with records that fit the gateway, or a reason.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config_tools/KV8ToExcel.h"
#include "config_tools/Xlsx_workbook.h"

namespace {

class No_progress : public Excel_progress {
 public:
  bool Set_maximum(int32_t) override { return true; }
  bool Step() override { return true; }
};

const char* Content_types =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";
const char* Rels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"r1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";
const char* Book =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"S\" sheetId=\"1\" r:id=\"rS\"/></sheets></workbook>";
const char* Book_rels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rT\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
    "Target=\"sharedStrings.xml\"/></Relationships>";

// A stored (uncompressed) container of the parts, in memory.
std::string Pack(std::string_view sheet, std::string_view strings) {
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &e);
  std::string out;
  if (!src) return out;
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &e);
  if (!z) {
    zip_source_free(src);
    return out;
  }
  const std::pair<const char*, std::string_view> parts[] = {{"[Content_Types].xml", Content_types},
                                                            {"_rels/.rels", Rels},
                                                            {"xl/workbook.xml", Book},
                                                            {"xl/_rels/workbook.xml.rels", Book_rels},
                                                            {"xl/worksheets/sheet1.xml", sheet},
                                                            {"xl/sharedStrings.xml", strings}};
  for (const auto& [name, bytes] : parts) {
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(z, name, s, ZIP_FL_OVERWRITE);
    if (i >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) == 0 && zip_source_open(src) == 0) {
    char buffer[4096];
    zip_int64_t n = 0;
    while ((n = zip_source_read(src, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    zip_source_close(src);
  } else {
    zip_discard(z);
  }
  zip_source_free(src);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string packed;
  std::string_view book = rest;
  if (data[0] & 1) {
    const size_t cut = rest.find('\0');
    packed = Pack(rest.substr(0, cut), cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
    book = packed;
  }
  // Small bounds, so that the fuzzer reaches them.
  Xlsx_limits limits;
  limits.max_entries = 16;
  limits.max_part_bytes = 1 << 20;
  limits.max_total_bytes = 3 << 19;
  limits.max_rows = 2000;
  Xlsx_sheet sheet;
  std::string error;
  if (Read_xlsx_first_sheet(book, Excel_columns, sheet, error, limits)) {
    if (static_cast<int32_t>(sheet.rows.size()) > limits.max_rows) std::abort();
    for (const Xlsx_row& r : sheet.rows)
      if (r.cells.empty() || r.cells.size() > static_cast<size_t>(Excel_columns) || r.number > sheet.last_row)
        std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  Excel_devices devices;
  devices.count = 10 + data[0] % 19;
  for (int32_t d = 0; d < devices.count; ++d) {
    devices.modbus.push_back(d % 3 == 0);
    devices.iec103.push_back(d % 3 == 1);
  }
  ExcelDB db;
  No_progress p;
  Excel_import_result r;
  const Excel_outcome o = db.Import_bytes(book, devices, p, r, error);
  if (o == Excel_outcome::Done) {
    int64_t total = 0;
    if (r.counts.size() != static_cast<size_t>(devices.count)) std::abort();
    for (int32_t n : r.counts) {
      if (n < 1) std::abort();
      total += n;
    }
    if (total > KV8_max_objects || r.records.size() != static_cast<size_t>(total) * 8 ||
        r.names.size() != static_cast<size_t>(total))
      std::abort();
    TKV8_class image(devices.count);
    if (!Apply_excel_import(image, r)) std::abort();
  } else if (o == Excel_outcome::Failed && error.empty()) {
    std::abort();
  }
  return 0;
}
