#!/usr/bin/python3
"""Writes cases.txt (and the same inputs as fuzz/corpus/envelope_fuzz/ seeds): L2 envelopes encoded by Debian's python3-msgpack, an encoder independent of
ours, each with the outcome our decoder must produce.

Run from anywhere:  /usr/bin/python3 tests/wire/golden/gen_golden.py
The output is committed; rerun only when the cases below change.

One line per case:  name|hex bytes|expectation
where the expectation is "ok " plus the canonical text of the decoded envelope, or "error " plus
the exact decode error text. Canonical text: seq=N type=T, then the message's fields in
declaration order as key=value; strings in double quotes, an absent exchange as none, f64 values
as the hex of their IEEE-754 bits, snapshot entries as [{...},{...}].
"""

import os
import struct

import msgpack


def f64(x):
    return "0x" + struct.pack(">d", float(x)).hex()


def s(x):
    assert '"' not in x and "|" not in x and "\n" not in x
    return '"' + x + '"'


def opt(x):
    return "none" if x is None else s(x)


FIELDS = {
    "depth": [("symbol", s), ("position", int), ("operation", int), ("side", s), ("price", f64),
              ("size", int), ("exchange", opt)],
    "trade": [("symbol", s), ("time", s), ("price", f64), ("size", int), ("exchange", opt)],
    "rt_volume": [("symbol", s), ("total_volume", f64), ("vwap", f64)],
    "contract_info": [("symbol", s), ("long_name", s), ("industry", s), ("category", s)],
    "snapshot": [("symbol", s), ("bids", None), ("asks", None)],
    "depth_status": [("symbol", s), ("message", s)],
}
ENTRY = ["position", "side", "price", "size", "exchange"]


def entry_text(e):
    if isinstance(e, (list, tuple)):
        e = dict(zip(ENTRY, e))
    return "{position=%d side=%s price=%s size=%d exchange=%s}" % (
        e["position"], s(e["side"]), f64(e["price"]), e["size"], opt(e.get("exchange")))


def canonical(msg):
    parts = ["seq=%d" % msg["seq"], "type=" + msg["type"]]
    for key, fmt in FIELDS[msg["type"]]:
        if fmt is None:
            parts.append("%s=[%s]" % (key, ",".join(entry_text(e) for e in msg[key])))
        else:
            value = msg.get(key)
            parts.append("%s=%s" % (key, fmt(value) if value is not None or fmt is opt else ""))
    return " ".join(parts)


def pairs(items, **kw):
    """A map written pair by pair, so keys may repeat."""
    return msgpack.Packer(**kw).pack_map_pairs(items)


cases = []


def ok(name, msg, packed=None, expect=None):
    data = packed if packed is not None else msgpack.packb(msg)
    cases.append((name, data, "ok " + canonical(expect or msg)))


def err(name, data, text):
    cases.append((name, data, "error " + text))


DEPTH = {"type": "depth", "seq": 42, "symbol": "ABAT", "position": 3, "operation": 1,
         "side": "bid", "price": 10.25, "size": 300}

ok("depth without exchange, type first", DEPTH)
ok("depth with exchange, seq last",
   {"symbol": "ABAT", "position": 0, "operation": 0, "side": "ask", "price": 10.26,
    "size": 100, "exchange": "ARCA", "type": "depth", "seq": 7})
ok("depth at the integer limits",
   dict(DEPTH, seq=2**64 - 1, position=-2**31, operation=2**31 - 1, size=-2**63))
ok("depth with integer price", dict(DEPTH, price=3), expect=dict(DEPTH, price=3.0))
ok("depth with float 32 price", dict(DEPTH, price=2.5),
   packed=msgpack.packb(dict(DEPTH, price=2.5), use_single_float=True))
ok("depth with unknown keys of every type",
   {"zz": {"nested": [1, {"deep": [None, True, 1.5]}]}, **DEPTH, "blob": b"\x00\x01\xc1",
    "ext": msgpack.ExtType(5, b"abc"), "ts": msgpack.Timestamp(1, 2), "none": None,
    "bids": "not a list"})
ok("depth in a map 16",
   {**DEPTH, **{"pad%02d" % i: i for i in range(12)}})
ok("trade", {"seq": 5, "type": "trade", "symbol": "ABAT", "time": "14:30:05",
             "price": 10.51, "size": 25, "exchange": "NYSE"})
ok("trade without exchange, non-ASCII time",
   {"seq": 6, "type": "trade", "symbol": "ABAT", "time": "14:30:06 \u00b7 ET",
    "price": 10.52, "size": 2**63 - 1})
ok("rt_volume with an integer volume",
   {"seq": 8, "type": "rt_volume", "symbol": "ABAT", "total_volume": 1500000, "vwap": 10.49},
   expect={"seq": 8, "type": "rt_volume", "symbol": "ABAT", "total_volume": 1500000.0,
           "vwap": 10.49})
ok("contract_info with long strings",
   {"seq": 9, "type": "contract_info", "symbol": "ABAT", "long_name": "N" * 300,
    "industry": "I" * 70, "category": ""})
ok("snapshot with map and array entries",
   {"seq": 10, "type": "snapshot", "symbol": "ABAT",
    "bids": [{"side": "bid", "price": 10.0, "size": 100, "position": 0, "exchange": "ARCA",
              "extra": [1, 2]},
             [1, "bid", 9.99, 200]],
    "asks": [[0, "ask", 10.01, 300, "NSDQ"], {"position": 1, "side": "bid", "price": 10.02,
                                               "size": 400}]})
ok("empty snapshot", {"seq": 11, "type": "snapshot", "symbol": "ABAT", "bids": [], "asks": []})
ok("depth_status with empty message",
   {"seq": 12, "type": "depth_status", "symbol": "ABAT", "message": ""})
ok("depth followed by stray bytes", DEPTH, packed=msgpack.packb(DEPTH) + b"\xc1\x00\xff")

err("array envelope", msgpack.packb(["depth", 1]), "envelope: expected a map, found array")
err("repeated seq", pairs(list(DEPTH.items()) + [("seq", 43)]), 'repeated key "seq"')
err("repeated field", pairs(list(DEPTH.items()) + [("size", 1)]),
    'depth message: repeated key "size"')
err("unknown type", msgpack.packb(dict(DEPTH, type="quote")), 'unknown message type "quote"')
err("missing seq", msgpack.packb({k: v for k, v in DEPTH.items() if k != "seq"}),
    'missing key "seq"')
err("missing field", msgpack.packb({k: v for k, v in DEPTH.items() if k != "side"}),
    'depth message: missing key "side"')
err("whole float size", msgpack.packb(dict(DEPTH, size=12.0)),
    'depth message: key "size": expected an integer, found float')
err("position beyond i32", msgpack.packb(dict(DEPTH, position=3000000000)),
    'depth message: key "position": 3000000000 is out of range for i32')
err("size beyond i64", msgpack.packb(dict(DEPTH, size=2**63)),
    'depth message: key "size": 9223372036854775808 is out of range for i64')
err("negative seq", msgpack.packb(dict(DEPTH, seq=-1)), 'key "seq": -1 is out of range for u64')
err("nil exchange", msgpack.packb(dict(DEPTH, exchange=None)),
    'depth message: key "exchange": expected a string, found nil')
err("binary symbol", msgpack.packb(dict(DEPTH, symbol=b"ABAT")),
    'depth message: key "symbol": expected a string, found binary')
err("six-element entry",
    msgpack.packb({"seq": 1, "type": "snapshot", "symbol": "X", "bids": [],
                   "asks": [[0, "ask", 1.0, 1, "A", "B"]]}),
    "snapshot asks[0]: array entry has 6 elements, expected 4 or 5")
err("three-element entry",
    msgpack.packb({"seq": 1, "type": "snapshot", "symbol": "X", "bids": [[0, "bid", 1.0]],
                   "asks": []}),
    "snapshot bids[0]: array entry has 3 elements, expected 4 or 5")
err("truncated envelope", msgpack.packb(DEPTH)[:-1],
    'depth message: key "size": truncated input')

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "cases.txt"), "w", encoding="utf-8") as out:
    for name, data, expect in cases:
        assert "|" not in name
        out.write("%s|%s|%s\n" % (name, data.hex(), expect))
# The same inputs seed the envelope decoder's fuzz corpus.
corpus = os.path.join(here, "..", "..", "..", "fuzz", "corpus", "envelope_fuzz")
os.makedirs(corpus, exist_ok=True)
for i, (name, data, expect) in enumerate(cases):
    with open(os.path.join(corpus, "seed%02d.msgpack" % i), "wb") as out:
        out.write(data)
print("wrote %d cases" % len(cases))
