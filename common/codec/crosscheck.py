"""Reads what our CBOR, MessagePack and BSON encoders wrote with independent decoders, and
writes the same data with their encoders for our decoders to read.

usage: crosscheck.py IN OUT
IN lines: "<codec> <case> <hex>"; OUT gets one such line per codec and case.
"""
import sys

import bson
import cbor2
import msgpack


def lower_keys(v, record_keys):
    """BSON writes a record's field names in lower case; map keys stay as they are."""
    return {k.lower(): v[k] for k in v} if record_keys else v


def sub(codec, subval, length):
    if codec == "cbor":  # empty fields left out
        d = {}
        if subval:
            d["SubVal"] = subval
        if length:
            d["Len"] = length
        return d
    d = {"SubVal": subval or None, "Len": length}
    return lower_keys(d, codec == "bson")


def rich(codec):
    d = {
        "Text": "h\u00e9llo <&> \"q\"\n\x00z",
        "Raw": b"\x00\xff\x10",
        "Flag": True,
        "I32": -2147483648,
        "I64": -9223372036854775808,
        "U32": 4294967295,
        "U64": 1 << 40,
        "Real": -2.5e-3,
        "List": ["a", "", "c"],
        "Texts": {"k1": "v1", "k2": ""},
        "Raws": {"b": b"\x01\x02"},
        "Counts": {"x": -7, "y": 0},
        "Subs": {"null": None, "empty": sub(codec, {}, 0), "full": sub(codec, {"s": "1"}, 3)},
        "One": sub(codec, {}, -1),
        "Any": {"s": "x", "l": [True, None, "t"]},
    }
    return lower_keys(d, codec == "bson")


def cases(codec):
    bs = codec == "bson"
    return {
        "unwatch": lower_keys({"WATCHUID": "u1", "UID": "u2", "Clear": False}, bs),
        "loginmsg": lower_keys({"PWD": "p", "DBToken": "t", "UID": "u", "Keeps": None}, bs),
        "usererror": lower_keys({"MD5": "m", "Code": -5, "Error": "x"}, bs),
        "rich": rich(codec),
        "value": {
            "i": -300,
            "big": 1 << 40,
            "d": 0.25,
            "b": b"\x00\x01",
            "t": "\u00e9\u20ac",
            "n": None,
            "l": [1, [2, "x"]],
            "m": {"k": False, "": "empty key"},
        },
    }


def decode(codec, data):
    if codec == "cbor":
        return cbor2.loads(data)
    if codec == "msgp":
        return msgpack.unpackb(data, raw=False)
    return bson.decode(data)


def encode(codec, value):
    if codec == "cbor":
        return cbor2.dumps(value)
    if codec == "msgp":
        return msgpack.packb(value, use_bin_type=True)
    return bson.encode(value)


def main():
    failures = 0
    seen = set()
    with open(sys.argv[1]) as f:
        for line in f:
            codec, name, hexdata = line.split()
            seen.add((codec, name))
            want = cases(codec)[name]
            try:
                got = decode(codec, bytes.fromhex(hexdata))
            except Exception as e:  # pylint: disable=broad-except
                print(f"{codec} {name}: cannot decode: {e}", file=sys.stderr)
                failures += 1
                continue
            if got != want:
                print(f"{codec} {name}: got {got!r}, want {want!r}", file=sys.stderr)
                failures += 1
    with open(sys.argv[2], "w") as out:
        for codec, name in sorted(seen):
            out.write(f"{codec} {name} {encode(codec, cases(codec)[name]).hex()}\n")
    sys.exit(1 if failures else 0)


main()
