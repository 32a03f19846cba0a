#!/usr/bin/env python3
"""Writes the known-answer files for the iPhone codec tests, using only the Python standard library.

Written apart from the C++ codecs so that a shared misreading of a wire format shows up as a mismatch.
Run from this folder: python3 make_golden.py
"""
import plistlib
import struct
import uuid

# ---- XPC -------------------------------------------------------------------------------------------


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def xpc_obj(v):
    if v is None:
        return struct.pack("<I", 0x1000)
    if isinstance(v, bool):
        return struct.pack("<II", 0x2000, 1 if v else 0)
    if isinstance(v, Int64):
        return struct.pack("<Iq", 0x3000, v.value)
    if isinstance(v, int):
        return struct.pack("<IQ", 0x4000, v)
    if isinstance(v, float):
        return struct.pack("<Id", 0x5000, v)
    if isinstance(v, Date):
        return struct.pack("<Iq", 0x7000, v.ns)
    if isinstance(v, bytes):
        return struct.pack("<II", 0x8000, len(v)) + pad4(v)
    if isinstance(v, str):
        raw = v.encode() + b"\0"
        return struct.pack("<II", 0x9000, len(raw)) + pad4(raw)
    if isinstance(v, uuid.UUID):
        return struct.pack("<I", 0xA000) + v.bytes
    if isinstance(v, list):
        body = struct.pack("<I", len(v)) + b"".join(xpc_obj(e) for e in v)
        return struct.pack("<II", 0xE000, len(body)) + body
    if isinstance(v, dict):
        body = struct.pack("<I", len(v))
        for k, e in v.items():
            body += pad4(k.encode() + b"\0") + xpc_obj(e)
        return struct.pack("<II", 0xF000, len(body)) + body
    raise TypeError(v)


class Int64:
    def __init__(self, value):
        self.value = value


class Date:
    def __init__(self, ns):
        self.ns = ns


def xpc_payload(v):
    return struct.pack("<II", 0x42133742, 5) + xpc_obj(v)


def xpc_wrapper(flags, msg_id, payload=None):
    body = b"" if payload is None else xpc_payload(payload)
    return struct.pack("<IIQQ", 0x29B00B92, flags, len(body), msg_id) + body


HANDSHAKE = {
    "MessageType": "Handshake",
    "MessagingProtocolVersion": 7,
    "UUID": uuid.UUID("9c1bd1a0-2b8e-4b6e-8d3a-6f1e2c3d4e5f"),
    "Properties": {"RemoteXPCVersionFlags": 0x0100000000000006, "SensitivePropertiesVisible": True},
    "Services": {},
}

ALL_TYPES = {
    "null": None,
    "yes": True,
    "no": False,
    "neg": Int64(-42),
    "big": 0xFFFFFFFFFFFFFFFF,
    "pi": 3.25,
    "when": Date(1700000000123456789),
    "five": b"\x01\x02\x03\x04\x05",
    "empty": b"",
    "abc": "abc",
    "four": "four",
    "id": uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"),
    "list": ["x", 7, {"k": "v"}, []],
    "Port": "49664",
}

# ---- HTTP/2 opening -----------------------------------------------------------------------------------


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def h2_opening():
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    out += frame(4, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 16777216))
    out += frame(8, 0, 0, struct.pack(">I", 16777216 - 65535))
    out += frame(1, 4, 1)
    out += frame(0, 0, 1, xpc_wrapper(0x1, 0, {}))
    out += frame(1, 4, 3)
    out += frame(0, 0, 1, xpc_wrapper(0x201, 0))
    out += frame(0, 0, 3, xpc_wrapper(0x400001, 0))
    return out


# ---- NSKeyedArchiver ----------------------------------------------------------------------------------


def archive(objects):
    top = {
        "$version": 100000,
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": plistlib.UID(1)},
        "$objects": objects,
    }
    return plistlib.dumps(top, fmt=plistlib.FMT_BINARY)


def cls(name, *supers):
    return {"$classname": name, "$classes": [name, *supers, "NSObject"]}


NS_STRING = archive(["$null", "com.apple.instruments.server.services.LocationSimulation"])
NS_DOUBLE = archive(["$null", 48.8584])
NS_SELECTOR = archive(["$null", "simulateLocationWithLatitude:longitude:"])
# {"com.apple.private.DTXBlockCompression": 0, "com.apple.private.DTXConnection": 1}
NS_CAPS = archive([
    "$null",
    {"NS.keys": [plistlib.UID(2), plistlib.UID(3)], "NS.objects": [plistlib.UID(4), plistlib.UID(5)],
     "$class": plistlib.UID(6)},
    "com.apple.private.DTXBlockCompression",
    "com.apple.private.DTXConnection",
    0,
    1,
    cls("NSDictionary"),
])
# ["a", 2.5, null] with a mutable array class and an NSNull, as a phone writes them
NS_ARRAY = archive([
    "$null",
    {"NS.objects": [plistlib.UID(2), plistlib.UID(3), plistlib.UID(0)], "$class": plistlib.UID(4)},
    "a",
    2.5,
    cls("NSMutableArray", "NSArray"),
])
# An NSError as a failed call returns it
NS_ERROR = archive([
    "$null",
    {"NSDomain": plistlib.UID(2), "NSCode": 3, "NSUserInfo": plistlib.UID(0), "$class": plistlib.UID(3)},
    "DTXMessage",
    cls("NSError"),
])

FILES = {
    "xpc_handshake.bin": xpc_wrapper(0x1 | 0x100, 0, HANDSHAKE),
    "xpc_all_types.bin": xpc_payload(ALL_TYPES),
    "h2_opening.bin": h2_opening(),
    "ns_string.bin": NS_STRING,
    "ns_double.bin": NS_DOUBLE,
    "ns_selector.bin": NS_SELECTOR,
    "ns_caps.bin": NS_CAPS,
    "ns_array.bin": NS_ARRAY,
    "ns_error.bin": NS_ERROR,
}

if __name__ == "__main__":
    for name, data in FILES.items():
        with open(name, "wb") as f:
            f.write(data)
        print(name, len(data))
