#!/usr/bin/env python3
"""An independent reader and writer of the configuration CSV files, built on
Python's csv and sqlite3 modules only.

  csv_peer.py check DB TABLE FILE   the file holds the table's rows
  csv_peer.py write DB TABLE FILE   writes the table as such a file
  csv_peer.py quoted DB TABLE FILE  writes it as a spreadsheet saves "CSV UTF-8":
                                    UTF-8 with its byte order mark, every cell quoted

Files: Windows-1257, CR LF, ";" between cells, no quoting; line 1 the field
names, line 2 titles, then one line per row in key order. Integers in
decimal, floats with "." or ",", date-times as dd.mm.yyyy hh:nn:ss (stored as
days since 1899-12-30).
"""
import csv
import datetime
import sqlite3
import sys

EPOCH = datetime.datetime(1899, 12, 30)


def columns(db, table):
    return [(r[1], (r[2] or "").upper(), r[5]) for r in db.execute('PRAGMA table_info("%s")' % table)]


def key_of(cols):
    for name, _, pk in cols:
        if pk:
            return name
    return cols[0][0]


def rows(db, table, cols):
    names = ",".join('"%s"' % c[0] for c in cols)
    return db.execute('SELECT %s FROM "%s" ORDER BY "%s"' % (names, table, key_of(cols))).fetchall()


DATE_TIME_COLUMNS = {"MUUTUSE_AEG", "NULLIMISE_AEG"}


def cell_of(name, value):
    if value is None:
        return ""
    if name in DATE_TIME_COLUMNS:
        return (EPOCH + datetime.timedelta(days=value)).strftime("%d.%m.%Y %H:%M:%S")
    if isinstance(value, float):
        return repr(value) if value != int(value) else str(int(value))
    return str(value)


def same(name, kind, value, cell):
    if value is None:
        return cell == ""
    if name in DATE_TIME_COLUMNS:
        t = datetime.datetime.strptime(cell, "%d.%m.%Y %H:%M:%S")
        return abs((t - EPOCH).total_seconds() - value * 86400.0) < 1.0
    if kind == "REAL":
        return abs(float(cell.replace(",", ".")) - value) <= 1e-12 * max(1.0, abs(value))
    return cell == str(value)


def check(db, table, path):
    cols = columns(db, table)
    with open(path, newline="", encoding="cp1257") as f:
        raw = f.read()
    if "\n" in raw.replace("\r\n", ""):
        print("a line ends without CR LF")
        return 1
    lines = list(csv.reader(raw.split("\r\n")[:-1], delimiter=";", quoting=csv.QUOTE_NONE))
    if lines[0] != [c[0] for c in cols]:
        print("header", lines[0])
        return 1
    if len(lines[1]) != len(cols):
        print("titles", lines[1])
        return 1
    want = rows(db, table, cols)
    got = lines[2:]
    if len(want) != len(got):
        print("rows", len(want), len(got))
        return 1
    for n, (w, g) in enumerate(zip(want, got)):
        for (name, kind, _), value, cell in zip(cols, w, g):
            if not same(name, kind, value, cell):
                print("row", n + 1, name, repr(value), repr(cell))
                return 1
    return 0


def write(db, table, path, quoted=False):
    cols = columns(db, table)
    encoding, quoting = ("utf-8-sig", csv.QUOTE_ALL) if quoted else ("cp1257", csv.QUOTE_NONE)
    with open(path, "w", newline="", encoding=encoding) as f:
        out = csv.writer(f, delimiter=";", lineterminator="\r\n", quoting=quoting)
        out.writerow([c[0] for c in cols])
        out.writerow(["title"] * len(cols))
        for r in rows(db, table, cols):
            out.writerow([cell_of(c[0], v) for c, v in zip(cols, r)])
    return 0


def main():
    mode, db_path, table, path = sys.argv[1:5]
    db = sqlite3.connect(db_path)
    if mode == "check":
        return check(db, table, path)
    return write(db, table, path, quoted=mode == "quoted")


if __name__ == "__main__":
    sys.exit(main())
