#!/usr/bin/python3
"""Writes the seed recordings of the record reader's fuzz target (fuzz/corpus/record_reader_fuzz/)
with Debian's python3-msgpack, an encoder independent of ours. The replay tests read them back;
each file's name says what reading it must give: clean-* (every record read, clean end),
cutoff-* (cut inside the last record), corrupt-* (a corrupt record after good ones: skipped when its
length is sane, the end of the records when it is over the limit), refused-* (the header is
refused). Version 2 and 3 files hold records as arrays [t, kind code, fields...] (version 3 adds
the depth operation 3, a reset of the whole book); version 1 files (the v1-* seeds) hold maps,
which readers still accept.

Run from anywhere:  /usr/bin/python3 tests/replay/gen_record_seeds.py
The output is committed; rerun only when the seeds below change.
"""
import os
import struct

import msgpack

MAGIC = b"\x89DSREC\r\n"
START_NS = 1_700_000_000_000_000_000


def header(version=2, program="gen_record_seeds"):
    body = msgpack.packb({"program": program, "start": "2023-11-14T22:13:20.000Z",
                          "start_ns": START_NS}, use_bin_type=True)
    return MAGIC + struct.pack(">HI", version, len(body)) + body


def record(fields):
    body = msgpack.packb(fields, use_bin_type=True)
    return struct.pack(">I", len(body)) + body


def t(ms):
    return START_NS + ms * 1_000_000


all_kinds = [
    {"t": t(0), "k": "session", "symbol": "ABAT", "transport": "quic"},
    {"t": t(1), "k": "depth", "position": 1, "operation": 1, "side": "ask", "price": 10.27,
     "size": 1300, "market_maker": "NSDQ"},
    # Fields before the kind, and a key this build does not know.
    {"price": 10.26, "size": 200, "exchange": "ARCA", "time": "14:30:05", "venue_id": [1, 2],
     "k": "trade", "t": t(2)},
    {"t": t(3), "k": "volume", "total_volume": 1234567, "vwap": 10.2675},
    # A kind this build does not know: skipped.
    {"t": t(4), "k": "auction", "imbalance": {"side": "bid", "size": 5000}},
    {"t": t(5), "k": "luld", "limit_up": 11.3, "limit_down": 9.25},
    {"t": t(6), "k": "company"},
    {"t": t(7), "k": "company", "long_name": "Acme \u00e9nergie", "industry": "Energy",
     "category": "Storage"},
    {"t": t(8), "k": "status", "text": "Depth: halted \x1b[0m"},
]

# The same records as version 2 arrays: [t, kind code, fields in their order].
SESSION, DEPTH, TRADE, VOLUME, COMPANY, STATUS, LULD = range(7)
all_kinds_v2 = [
    [t(0), SESSION, "ABAT", "quic"],
    [t(1), DEPTH, 1, 1, 1, 10.27, 1300, "NSDQ"],
    # A field past the known ones: skipped.
    [t(2), TRADE, "14:30:05", 10.26, 200, "ARCA", [1, 2]],
    [t(3), VOLUME, 1234567, 10.2675],
    # A kind code this build does not know: skipped.
    [t(4), 42, {"side": "bid", "size": 5000}],
    [t(5), LULD, 11.3, 9.25],
    [t(6), COMPANY],
    [t(7), COMPANY, "Acme \u00e9nergie", "Energy", "Storage"],
    [t(8), STATUS, "Depth: halted \x1b[0m"],
]

seeds = {}
clean = header() + b"".join(record(r) for r in all_kinds_v2)
seeds["clean-all-kinds.dsrec"] = clean
seeds["clean-v1-all-kinds.dsrec"] = header(version=1) + b"".join(record(r) for r in all_kinds)
seeds["clean-flood.dsrec"] = header() + b"".join(
    record([t(10 + i), DEPTH, i % 10, i % 3, i % 2, 10 + i / 100, 100 * i,
            "" if i % 4 else "ARCA"])
    for i in range(40))
# Fields missing at the end take zero values.
seeds["clean-short-arrays.dsrec"] = header() + b"".join(
    record(r) for r in [[t(0), DEPTH, 3], [t(1), TRADE], [t(2), SESSION, "ABAT"]])
seeds["cutoff-last-record.dsrec"] = clean[:-7]
seeds["corrupt-over-limit.dsrec"] = clean + struct.pack(">I", (1 << 20) + 1) + b"\x80" * 16
seeds["corrupt-not-a-record.dsrec"] = clean + record("depth")
seeds["corrupt-side-code.dsrec"] = clean + record([t(9), DEPTH, 0, 0, 2, 10.0, 1, ""])
# A broker's depth reset between the rows: operation 3, its other fields meaningless.
seeds["clean-v3-reset.dsrec"] = header(version=3) + b"".join(
    record(r) for r in [[t(0), SESSION, "ABAT", "direct"], [t(1), DEPTH, 0, 0, 0, 10.25, 300, "NSDQ"],
                        [t(2), DEPTH, 0, 3, 0, 0.0, 0, ""], [t(3), DEPTH, 0, 0, 1, 10.3, 200, "ARCA"]])
seeds["refused-newer-version.dsrec"] = header(version=4) + record(all_kinds_v2[0])
seeds["refused-text-mode.dsrec"] = clean.replace(b"\r\n", b"\n", 1)

here = os.path.dirname(os.path.abspath(__file__))
out_dir = os.path.join(here, "..", "..", "fuzz", "corpus", "record_reader_fuzz")
os.makedirs(out_dir, exist_ok=True)
for name, data in sorted(seeds.items()):
    with open(os.path.join(out_dir, name), "wb") as out:
        out.write(data)
print("wrote %d seeds" % len(seeds))
