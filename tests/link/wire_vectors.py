#!/usr/bin/python3
"""Writes the table of received datagrams that the wire tests run through the decoder.

Built with Python's own MessagePack encoder (python3-msgpack), independent of the C++ decoder, so a
decoder fault cannot hide in a shared encoder. Usage: wire_vectors.py OUTPUT.json
"""
import json
import struct
import sys

import msgpack


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def raw_map(*pairs):
    """A map from already-encoded (key, value) byte pairs, for encodings packb would not choose."""
    assert len(pairs) < 16
    return bytes([0x80 | len(pairs)]) + b"".join(k + v for k, v in pairs)


def payload(**fields):
    return pack(fields)


def envelope_map(data, type_="timecode", hash_="abc123", total=1, order=0, **extra):
    record = {"Type": type_, "Hash": hash_, "Total": total, "Order": order, "Data": data}
    record.update(extra)
    return pack(record)


def envelope_datagram(body):
    return b"\x01" + body


TC = payload(hour=10, minute=0, second=0, frame=12, ts23=7, fps=25.0)
cases = []


def case(name, datagram, expect, **details):
    cases.append({"name": name, "datagram": datagram.hex(), "expect": expect, **details})


def timecode(name, data, hour, minute, second, frame, ts23=0, fps=0.0, body=None):
    body = body if body is not None else envelope_map(data)
    case(name, envelope_datagram(body), "anchored",
         payload={"hour": hour, "minute": minute, "second": second, "frame": frame, "ts23": ts23, "fps": fps})


# Classification of the kind byte and the probe reply length.
case("empty datagram", b"", "dropped")
case("probe reply of exactly 9 bytes", b"\x00" + struct.pack("<II", 0x123456, 99), "probe", echo_ticks=0x123456)
case("probe reply of 8 bytes", b"\x00" + struct.pack("<I", 5) + b"\x00\x00\x00", "dropped")
case("probe reply of 20 bytes", b"\x00" + struct.pack("<II", 0xABCDEF, 1) + bytes(11), "probe", echo_ticks=0xABCDEF)
case("probe reply echo keeps its top byte", b"\x00" + struct.pack("<II", 0xFF000010, 0), "probe", echo_ticks=0xFF000010)
case("unknown kind 0x02", b"\x02" + envelope_map(TC), "dropped")
case("unknown kind 0xff", b"\xff", "dropped")

# Accepted timecode envelopes.
timecode("map form with every field", TC, 10, 0, 0, 12, ts23=7, fps=25.0)
timecode("payload with only the four required fields", payload(hour=1, minute=2, second=3, frame=4), 1, 2, 3, 4)
timecode("fps as the integer 25", payload(hour=0, minute=0, second=0, frame=0, fps=25), 0, 0, 0, 0, fps=25.0)
timecode("fps 29.97", payload(hour=0, minute=0, second=0, frame=1, fps=29.97), 0, 0, 0, 1, fps=29.97)
timecode("fps as a negative integer", payload(hour=0, minute=0, second=0, frame=0, fps=-5), 0, 0, 0, 0, fps=-5.0)
timecode("fps as float32", raw_map((pack("hour"), pack(1)), (pack("minute"), pack(0)), (pack("second"), pack(0)),
                                   (pack("frame"), pack(0)), (pack("fps"), b"\xca" + struct.pack(">f", 24.0))),
         1, 0, 0, 0, fps=24.0)
timecode("keys in another order", pack({"fps": 30.0, "frame": 9, "second": 8, "minute": 7, "hour": 6}), 6, 7, 8, 9, fps=30.0)
timecode("minute 75 is not range-checked", payload(hour=1, minute=75, second=0, frame=0), 1, 75, 0, 0)
timecode("hour as int8, minute as uint64, second as int64",
         raw_map((pack("hour"), b"\xd0\x05"), (pack("minute"), b"\xcf" + struct.pack(">Q", 6)),
                 (pack("second"), b"\xd3" + struct.pack(">q", 7)), (pack("frame"), b"\xcc\xff")), 5, 6, 7, 255)
timecode("ts23 at the 32-bit limit", payload(hour=0, minute=0, second=0, frame=0, ts23=4294967295), 0, 0, 0, 0,
         ts23=4294967295)
timecode("payload as an array of four", pack([1, 2, 3, 4]), 1, 2, 3, 4)
timecode("payload as an array of six", pack([1, 2, 3, 4, 5, 25.0]), 1, 2, 3, 4, ts23=5, fps=25.0)
timecode("payload array longer than its fields", pack([1, 2, 3, 4, 5, 25.0, "later"]), 1, 2, 3, 4, ts23=5, fps=25.0)
timecode("unknown keys skipped with nested values",
         pack({"hour": 1, "zone": {"a": [1, 2, {"b": b"\x00"}]}, "minute": 2, "second": 3, "frame": 4, "x": None}),
         1, 2, 3, 4)
timecode("an unknown key given twice", raw_map((pack("hour"), pack(1)), (pack("minute"), pack(2)), (pack("second"), pack(3)),
                                               (pack("frame"), pack(4)), (pack("x"), pack(1)), (pack("x"), pack(2))),
         1, 2, 3, 4)
timecode("a non-text key skipped", raw_map((pack("hour"), pack(1)), (pack(7), pack("seven")), (pack("minute"), pack(2)),
                                           (pack("second"), pack(3)), (pack("frame"), pack(4))), 1, 2, 3, 4)
timecode("trailing bytes after the payload", TC + b"\xc1\xff junk", 10, 0, 0, 12, ts23=7, fps=25.0)
timecode("trailing bytes after the envelope", TC, 10, 0, 0, 12, ts23=7, fps=25.0, body=envelope_map(TC) + b"\x93\x01")
timecode("envelope as an array of five", TC, 10, 0, 0, 12, ts23=7, fps=25.0,
         body=pack(["timecode", "abc123", 1, 0, TC]))
timecode("Type and Hash as bin holding UTF-8", TC, 10, 0, 0, 12, ts23=7, fps=25.0,
         body=pack({"Type": b"timecode", "Hash": "h\u00e9".encode(), "Total": 1, "Order": 0, "Data": TC}))
timecode("Data as str holding the payload bytes", TC, 10, 0, 0, 12, ts23=7, fps=25.0,
         body=raw_map((pack("Type"), pack("timecode")), (pack("Hash"), pack("")), (pack("Total"), pack(1)),
                      (pack("Order"), pack(0)), (pack("Data"), b"\xd9" + bytes([len(TC)]) + TC)))
timecode("Data as an array of byte values", TC, 10, 0, 0, 12, ts23=7, fps=25.0, body=envelope_map(list(TC)))
timecode("envelope with extra keys", TC, 10, 0, 0, 12, ts23=7, fps=25.0, body=envelope_map(TC, Extra={"n": [1, 2]}))
timecode("Total and Order at the 32-bit limit", TC, 10, 0, 0, 12, ts23=7, fps=25.0,
         body=envelope_map(TC, total=4294967295, order=4294967295))

# Other envelope types: decoded, then ignored.
for t in ["status", "Timecode", "timecode ", " timecode", "TIMECODE", ""]:
    case(f"Type {t!r} is ignored", envelope_datagram(envelope_map(TC, type_=t)), "other_type")
case("Type other than timecode with a payload that would not decode",
     envelope_datagram(envelope_map(b"\xc1", type_="chat")), "other_type")


def envelope_error(name, body, error):
    case(name, envelope_datagram(body), "envelope_error", error=error)


def timecode_error(name, data, error):
    case(name, envelope_datagram(envelope_map(data)), "timecode_error", error=error)


# Envelopes that fail to decode.
envelope_error("no bytes after the kind", b"", "no MessagePack data")
envelope_error("truncated envelope", envelope_map(TC)[:-5], "truncated")
envelope_error("invalid MessagePack byte", b"\xc1", "invalid MessagePack")
envelope_error("envelope not a map or array", pack(42), "expected a map or an array, found integer")
envelope_error("envelope without Hash",
               pack({"Type": "timecode", "Total": 1, "Order": 0, "Data": TC}), "missing field `Hash`")
envelope_error("envelope without Data", pack({"Type": "timecode", "Hash": "", "Total": 1, "Order": 0}),
               "missing field `Data`")
envelope_error("envelope array of four", pack(["timecode", "abc", 1, 0]), "missing field `Data`")
envelope_error("Total beyond 32 bits", envelope_map(TC, total=4294967296), "field `Total`: value 4294967296 out of range")
envelope_error("Order negative", envelope_map(TC, order=-1), "field `Order`: negative value -1")
envelope_error("Type as an integer", envelope_map(TC, type_=5), "field `Type`: expected text, found integer")
envelope_error("Type as bin that is not UTF-8", envelope_map(TC, type_=b"time\xffcode"), "field `Type`: text is not valid UTF-8")
envelope_error("Hash as str that is not UTF-8",
               raw_map((pack("Type"), pack("timecode")), (pack("Hash"), b"\xa2\xc3\x28"), (pack("Total"), pack(1)),
                       (pack("Order"), pack(0)), (pack("Data"), pack(TC))), "field `Hash`: text is not valid UTF-8")
envelope_error("Data as an integer", envelope_map(7), "field `Data`: expected bytes, found integer")
envelope_error("Data array with 256", envelope_map([1, 256]), "field `Data`: byte 1: value 256 out of range")
envelope_error("duplicate Type", raw_map((pack("Type"), pack("timecode")), (pack("Hash"), pack("")), (pack("Type"), pack("x")),
                                         (pack("Total"), pack(1)), (pack("Order"), pack(0)), (pack("Data"), pack(TC))),
               "duplicate field `Type`")
envelope_error("array header claiming 2^32-1 elements", b"\xdd\xff\xff\xff\xff\x01", "beyond the datagram")
envelope_error("map header claiming 2^32-1 entries", b"\xdf\xff\xff\xff\xff\x01", "beyond the datagram")
envelope_error("nesting deeper than a record can need", b"\x91" * 200 + b"\x00", "beyond the datagram")

# Payloads that fail to decode: the envelope is fine.
timecode_error("hour 300", payload(hour=300, minute=0, second=0, frame=0), "field `hour`: value 300 out of range 0..255")
timecode_error("hour negative", payload(hour=-1, minute=0, second=0, frame=0), "field `hour`: negative value -1")
timecode_error("frame as a float", payload(hour=0, minute=0, second=0, frame=1.0), "field `frame`: expected an integer, found float")
timecode_error("second as a boolean", payload(hour=0, minute=0, second=True, frame=1), "field `second`: expected an integer, found boolean")
timecode_error("ts23 beyond 32 bits", payload(hour=0, minute=0, second=0, frame=0, ts23=4294967296), "field `ts23`: value 4294967296")
timecode_error("ts23 as nil", payload(hour=0, minute=0, second=0, frame=0, ts23=None), "field `ts23`: expected an integer, found nil")
timecode_error("fps as text", payload(hour=0, minute=0, second=0, frame=0, fps="25"), "field `fps`: expected a number, found str")
timecode_error("missing frame", payload(hour=0, minute=0, second=0), "missing field `frame`")
timecode_error("payload array of three", pack([1, 2, 3]), "array of 3 elements, expected at least 4 (missing field `frame`)")
timecode_error("duplicate hour", raw_map((pack("hour"), pack(1)), (pack("minute"), pack(2)), (pack("hour"), pack(3)),
                                         (pack("second"), pack(3)), (pack("frame"), pack(4))), "duplicate field `hour`")
timecode_error("empty Data", b"", "no MessagePack data")
timecode_error("payload as text", pack("10:00:00:00"), "expected a map or an array, found str")

# Forged datagrams: headers that claim far more than the datagram holds, and deep nesting. None may
# cost memory (the test counts allocations for every row); each is refused or skipped as it stands.
def nested_arrays(depth, inner=b"\xc0"):
    return b"\x91" * depth + inner


def envelope_with(key, value):
    """An envelope map whose first entry is an extra key with an already-encoded value."""
    return raw_map((pack(key), value), (pack("Type"), pack("timecode")), (pack("Hash"), pack("h")),
                   (pack("Total"), pack(1)), (pack("Order"), pack(0)), (pack("Data"), pack(TC)))


envelope_error("forged 1.3 KB: nested arrays each claiming 1280 elements",
               b"\x81" + pack("x") + b"\xdc\x05\x00" * 430, "truncated")
envelope_error("forged 60 KB: nested arrays each claiming 59000 elements",
               b"\x81" + pack("x") + b"\xdd\x00\x00\xe6\x78" * 12000, "beyond the datagram")
envelope_error("str header claiming 2^32-1 bytes", envelope_with("x", b"\xdb\xff\xff\xff\xff"), "beyond the datagram")
envelope_error("bin header claiming 2^32-1 bytes as Data",
               raw_map((pack("Type"), pack("timecode")), (pack("Data"), b"\xc6\xff\xff\xff\xff")), "beyond the datagram")
envelope_error("ext header claiming 2^32-1 bytes", envelope_with("x", b"\xc9\xff\xff\xff\xff\x01"), "beyond the datagram")
envelope_error("map16 claiming 65535 entries in a few bytes", b"\xde\xff\xff" + pack("Type"), "beyond the datagram")
envelope_error("fixmap claiming more entries than bytes follow", b"\x84" + pack("Type") + pack("x"), "truncated")
envelope_error("Data as an array claiming 2^32-1 byte values",
               raw_map((pack("Type"), pack("timecode")), (pack("Data"), b"\xdd\xff\xff\xff\xff\x01")), "beyond the datagram")
envelope_error("unknown key nested one level too deep", envelope_with("x", nested_arrays(32)), "beyond the datagram")
envelope_error("unknown map key nested beyond the limit", raw_map((nested_arrays(40), pack(1))), "beyond the datagram")
timecode("unknown key nested as deep as allowed", TC, 10, 0, 0, 12, ts23=7, fps=25.0,
         body=envelope_with("x", nested_arrays(31)))
timecode("unknown key holding 1000 values", TC, 10, 0, 0, 12, ts23=7, fps=25.0,
         body=envelope_with("x", pack([None] * 1000)))
timecode_error("payload header claiming 2^32-1 entries", b"\xdf\xff\xff\xff\xff", "beyond the datagram")
timecode_error("payload nested 200 deep", nested_arrays(200), "beyond the datagram")
timecode_error("payload in byte values claiming a huge array", list(b"\xdd\xff\xff\xff\xff\x01"), "beyond the datagram")
BIG_TC = payload(hour=1, minute=2, second=3, frame=4, pad=b"\x00" * 900)
timecode("payload of 900 bytes sent as byte values", list(BIG_TC), 1, 2, 3, 4)

with open(sys.argv[1], "w") as out:
    json.dump(cases, out, indent=1)
