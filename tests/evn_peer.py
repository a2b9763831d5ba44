#!/usr/bin/env python3
"""The tests' independent writer of Ralvo event files and reader of the
event viewer's export, from the file formats alone.

  evn_peer.py write PATH [TAIL] REC...   REC: station,code,kind,seq,YY,MM,DD,hh,mm,ss,HH,T
                                          (BCD bytes as 0x.. or decimal); TAIL: "tail=N" junk bytes
  evn_peer.py read CSV OUT               the export's rows as UTF-8 lines, cells joined by "|"
"""
import csv
import struct
import sys


def num(text):
    return int(text, 0)


def write(path, recs):
    tail = 0
    out = bytearray()
    for r in recs:
        if r.startswith("tail="):
            tail = int(r[5:])
            continue
        f = [num(x) for x in r.split(",")]
        station, code, kind, seq = f[0], f[1], f[2], f[3]
        yy, mo, dd, hh, mi, ss, hs, th = f[4:12]
        out += struct.pack("<HBBBBBBBBBBBB", station, code, yy, mo, dd, hh, mi, ss, hs, th, seq, 0, kind)
    out += b"\x07" * tail
    with open(path, "wb") as fh:
        fh.write(out)


def read(path, out):
    with open(path, encoding="cp1257", newline="") as fh:
        rows = list(csv.reader(fh, delimiter=";"))
    with open(out, "w", encoding="utf-8") as fh:
        for row in rows:
            # Each cell is followed by "; ": the last field is empty.
            if row and row[-1].strip() == "":
                row = row[:-1]
            fh.write("|".join(c.strip() for c in row) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    else:
        sys.exit(2)
