"""The tests' independent .xlsx reader and writer: Debian's openpyxl.

  xlsx_peer.py dump BOOK.xlsx OUT.json
      the first sheet's cells as [[row, column, type, value], ...] with
      openpyxl's data type ("n", "s", "b", "f", ...), row and column 1-based.
  xlsx_peer.py write SPEC.json BOOK.xlsx
      a workbook from [[row, column, value], ...]; a value is a number, a
      text or true/false. openpyxl writes its texts as inline strings.
  xlsx_peer.py write-shared SPEC.json BOOK.xlsx
      the same with the texts moved into a shared string table afterwards
      (a text with a space in it as two rich text runs).
  xlsx_peer.py write-formulas SPEC.json BOOK.xlsx
      the same, a text that begins with "=" written as a formula with no
      cached value, as openpyxl and other generators write them.
      For each of the three SPEC may also be {"sheets": [{"title": T,
      "cells": [...], "merge": ["A2:A3", ...]}, ...]}: the sheets in that
      order, each with its own cells, the ranges merged as a spreadsheet
      merges them (their other cells emptied); write-shared moves the first
      sheet's texts alone.
  xlsx_peer.py edit BOOK.xlsx SPEC.json OUT.xlsx
      the workbook BOOK as a spreadsheet saves it after an operator's edits:
      the cells of [[row, column, value], ...] set on its first sheet (a
      text kept as text, null empties the cell), the rest as it was; SPEC
      may also be {"cells": [...], "merge": [...]}.
  xlsx_peer.py time-write N BOOK.xlsx SECONDS / time-read BOOK.xlsx SECONDS
      the benchmark's peer: writes N object rows, or reads every cell of
      the first sheet; the seconds taken go into the file SECONDS.
"""
import json
import sys
import time
import zipfile
import xml.etree.ElementTree as ET

try:
    import openpyxl
except ImportError:
    # Debian's python3-openpyxl under another python3 of the same version.
    sys.path.append("/usr/lib/python3/dist-packages")
    import openpyxl

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def dump(book, out):
    ws = openpyxl.load_workbook(book).worksheets[0]
    cells = []
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                cells.append([c.row, c.column, c.data_type, c.value])
    with open(out, "w", encoding="utf-8") as f:
        json.dump(cells, f)


def shared(book):
    """Moves every inline string cell (openpyxl's own way) into a shared
    string table; a text with a space in it goes in as two rich text runs."""
    with zipfile.ZipFile(book) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    ET.register_namespace("", MAIN)
    sheet = ET.fromstring(parts["xl/worksheets/sheet1.xml"])
    table = ET.Element("{%s}sst" % MAIN)
    count = 0
    for c in sheet.iter("{%s}c" % MAIN):
        if c.get("t") != "inlineStr":
            continue
        text = "".join(t.text or "" for t in c.iter("{%s}t" % MAIN))
        for child in list(c):
            c.remove(child)
        c.set("t", "s")
        ET.SubElement(c, "{%s}v" % MAIN).text = str(count)
        si = ET.SubElement(table, "{%s}si" % MAIN)
        cut = text.find(" ")
        if cut > 0:
            for piece in (text[:cut], text[cut:]):
                t = ET.SubElement(ET.SubElement(si, "{%s}r" % MAIN), "{%s}t" % MAIN)
                t.text = piece
                t.set("xml:space", "preserve")
        else:
            ET.SubElement(si, "{%s}t" % MAIN).text = text
        count += 1
    table.set("count", str(count))
    table.set("uniqueCount", str(count))
    parts["xl/worksheets/sheet1.xml"] = ET.tostring(sheet, xml_declaration=True, encoding="UTF-8")
    parts["xl/sharedStrings.xml"] = ET.tostring(table, xml_declaration=True, encoding="UTF-8")
    types = parts["[Content_Types].xml"].decode()
    types = types.replace("</Types>", '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                          'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    parts["[Content_Types].xml"] = types.encode()
    rels = parts["xl/_rels/workbook.xml.rels"].decode()
    rels = rels.replace("</Relationships>", '<Relationship Id="rIdStrings" Type="http://schemas.openxmlformats.org/'
                        'officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    parts["xl/_rels/workbook.xml.rels"] = rels.encode()
    with zipfile.ZipFile(book, "w", zipfile.ZIP_DEFLATED) as z:
        for n, b in parts.items():
            z.writestr(n, b)


def put(ws, cells, formulas):
    for row, column, value in cells:
        c = ws.cell(row=row, column=column)
        c.value = value
        if isinstance(value, str) and not (formulas and value.startswith("=")):
            c.data_type = "s"  # never a formula, as in our own sheets


def write(spec, book, strings_shared, formulas=False):
    with open(spec, encoding="utf-8") as f:
        spec = json.load(f)
    sheets = spec["sheets"] if isinstance(spec, dict) else [{"cells": spec}]
    wb = openpyxl.Workbook()
    for k, sheet in enumerate(sheets):
        ws = wb.active if k == 0 else wb.create_sheet()
        if "title" in sheet:
            ws.title = sheet["title"]
        put(ws, sheet.get("cells", []), formulas)
        for r in sheet.get("merge", []):
            ws.merge_cells(r)
    wb.save(book)
    if strings_shared:
        shared(book)


def edit(book, spec, out):
    with open(spec, encoding="utf-8") as f:
        spec = json.load(f)
    if not isinstance(spec, dict):
        spec = {"cells": spec}
    wb = openpyxl.load_workbook(book)
    ws = wb.worksheets[0]
    put(ws, spec.get("cells", []), False)
    for r in spec.get("merge", []):
        ws.merge_cells(r)
    wb.save(out)


HEADINGS = ["Device nr", "Type", "obj. address (down)", "Fn. code", "Info nr.", "Index", "Deadband %", "Min",
            "Max", "Port 1", "Port 2", "Port 3", "Port 4", "obj. addrss (up)", "object name"]


def seconds(out, start):
    with open(out, "w") as f:
        f.write("%.9f\n" % (time.perf_counter() - start))


def time_write(n, book, out):
    start = time.perf_counter()
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(HEADINGS)
    for g in range(n):
        d = g % 20 + 1
        ws.append([d, "STATUS DI" if g < 20 else "AI16", None if g < 20 else 1000 + g, None, None, None,
                   1.5, -100, 100, "Y", "N", "Y", "Y", 4000 + g, "Object %d" % g])
    wb.save(book)
    seconds(out, start)


def time_read(book, out):
    start = time.perf_counter()
    ws = openpyxl.load_workbook(book).worksheets[0]
    cells = 0
    for row in ws.iter_rows(values_only=True):
        cells += sum(1 for v in row if v is not None)
    seconds(out, start)
    return cells


def main():
    cmd = sys.argv[1]
    if cmd == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif cmd in ("write", "write-shared", "write-formulas"):
        write(sys.argv[2], sys.argv[3], cmd == "write-shared", cmd == "write-formulas")
    elif cmd == "edit":
        edit(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "time-write":
        time_write(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif cmd == "time-read":
        time_read(sys.argv[2], sys.argv[3])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
