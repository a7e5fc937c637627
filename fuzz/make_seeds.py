#!/usr/bin/env -S python3 -I
"""Writes the seed inputs of the fuzz targets (fuzz/<target>/corpus/seed-*),
taken from the vectors the unit tests and the simulated peers use. Inputs
that once made a target fail are kept beside them (crash-*) and are never
rewritten here."""
import io
import json
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, target, "corpus")
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# --- CH567 frame: 0, id, length (LE32), text ---------------------------------
def frame(msg_id, text, length=None):
    text = text.encode() if isinstance(text, str) else text
    n = len(text) if length is None else length
    return bytes([0, msg_id]) + struct.pack("<i", n) + text


put("ch567_frame", "status", frame(6, '{"cmd":6,"status":1}'))
put("ch567_frame", "init", frame(0, '{"cmd":0,"isReady":1}'))
put("ch567_frame", "empty", frame(3, ""))
put("ch567_frame", "id23", frame(23, '{"cmd":23}'))
put("ch567_frame", "negative", frame(6, '{"cmd":6}', -5))
put("ch567_frame", "too-long", frame(6, "x" * 505, 507))
put("ch567_frame", "no-cmd", frame(6, '{"status":1}'))
put("ch567_frame", "full", frame(22, '{"cmd":22,"t":"' + "a" * 480 + '"}') + b"\0" * 6)

# --- command acknowledgement: cmd, data (int LE), same-data flag, value
# length + text, then the answer ---------------------------------------------
def ack(cmd, value, same, answer):
    return bytes([cmd]) + struct.pack("<i", value) + bytes([same]) + answer


put("command_ack", "heartbeat", ack(0x19, 0, 0, bytes([3, 0x19, 3]) + b"\0" * 36))
put("command_ack", "zoom", ack(0x11, 4, 1, bytes([3, 0x11, 4]) + b"\0" * 36))
put("command_ack", "other-id", ack(0x11, 4, 1, bytes([1, 0x11, 4]) + b"\0" * 36))
put("command_ack", "short", ack(0x1A, 0, 0, bytes([3, 0x1A, 2])))

# --- report descriptors (the simulated devices' and a few edge cases) ---------
def put16(item, value):
    return bytes([item, value & 0xFF, (value >> 8) & 0xFF])


ch567 = (bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08])
         + put16(0x96, 512) + bytes([0x81, 0x02, 0x09, 0x03]) + put16(0x96, 511) + bytes([0x91, 0x02, 0xC0]))
keyboard = bytes([0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xC0])
command = (bytes([0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0,
                  0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xC0,
                  0x06, 0x00, 0xFF, 0x09, 0x03, 0xA1, 0x01, 0x85, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08])
           + put16(0x96, 39) + bytes([0x81, 0x02]) + put16(0x96, 38) + bytes([0x91, 0x02, 0xC0]))
put("report_descriptor", "ch567", ch567)
put("report_descriptor", "keyboard", keyboard)
put("report_descriptor", "command", command)
put("report_descriptor", "push-pop", bytes([0xA4, 0x75, 0x10, 0xB4, 0x95, 0x02, 0x91, 0x02]))
put("report_descriptor", "long-item", bytes([0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x01, 0xC0, 0xC0]))
put("report_descriptor", "extended-usage", bytes([0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0xC0]))

# --- uevents (as the simulated device sends them) ------------------------------
def uevent(action, devpath, *pairs):
    fields = [f"{action}@{devpath}", f"ACTION={action}", f"DEVPATH={devpath}"] + list(pairs)
    return b"\0".join(f.encode() for f in fields) + b"\0"


dev = "/devices/sim/usb1/1-2"
put("uevent", "usb-device", uevent("add", dev, "SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=351e/26f/100"))
put("uevent", "usb-interface", uevent("add", dev + "/1-2:1.4", "SUBSYSTEM=usb", "DEVTYPE=usb_interface",
                                      "PRODUCT=1a86/fe07/100", "INTERFACE=3/0/0"))
put("uevent", "hidraw", uevent("remove", dev + "/1-2:1.4/0003:1A86:FE07.0001/hidraw/hidraw0",
                               "SUBSYSTEM=hidraw", "DEVNAME=hidraw0"))
put("uevent", "hid", uevent("add", dev + "/1-2:1.4/0003:1A86:FE07.0001", "SUBSYSTEM=hid"))
put("uevent", "video", uevent("add", dev + "/1-2:1.0/video4linux/video0", "SUBSYSTEM=video4linux",
                              "DEVNAME=video0"))
put("uevent", "net", uevent("add", dev + "/1-2:1.2/net/usb0", "SUBSYSTEM=net", "INTERFACE=usb0", "IFINDEX=5"))
put("uevent", "net-virtual", uevent("remove", "/devices/virtual/net/veth0", "SUBSYSTEM=net", "INTERFACE=veth0"))
put("uevent", "libudev", b"libudev\0\xfe\xed\xca\xfe" + b"\0" * 32)

# --- bridge messages (device -> PC): 2-byte BE length, masked body -----------
KEY1, KEY2 = 0x5A, 0xA7
MAC5 = 0x55  # last MAC byte of the fuzz target's builder


def device_message(seq, body):
    total = 5 + len(body)
    m = bytearray([total >> 8, total & 0xFF, 2, seq & 0xFF, seq >> 8]) + bytearray(body)
    # masked as the device does: the inverse of the PC's unmasking
    mm = m[4]
    for i in range(5, total):
        m[i] ^= ((mm + i - 5) & 0xFF) ^ MAC5
    m[3] ^= KEY1
    m[4] ^= KEY2
    return bytes(m)


cmd = device_message(7, bytes([3, 4, 0, 0, 0x12, 0x34]))
other = device_message(8, bytes([5, 1, 2, 3]))
short = device_message(9, bytes([3]))
put("bridge_message", "command", cmd)
put("bridge_message", "stream", cmd + other + short + bytes([0, 1]) + cmd)
put("bridge_message", "cut", cmd + other[:5])

# --- stream datagrams ------------------------------------------------------------
def packet(video, final, idx, pkg, body):
    w = (0x8000 if video else 0) | (0x4000 if final else 0) | (8 + len(body))
    return struct.pack(">HIH", w, idx, pkg) + body


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for c in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(c ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def udt(magic, ackid, seq, payload):
    return rc4(b"Tq7vXe", struct.pack("<HHHH", magic, ackid, seq, 0)) + payload


key = b"\x00\x00\x00\x01\x67\x42\x00\x1f"
put("stream_datagram", "plain", packet(True, True, 1, 0, key + b"frame-1"))
put("stream_datagram", "udt-ack", udt(0x4455, 2, 9, packet(True, True, 2, 0, key)))
put("stream_datagram", "udt-noack", udt(0x4955, 0, 3, packet(True, False, 3, 0, b"part")))
put("stream_datagram", "audio", packet(False, True, 4, 0, b"audio-bytes"))
put("stream_datagram", "bad-length", struct.pack(">HIH", 0x8000 | 0x3fff, 5, 0) + b"xx")


# frame reassembly: base index (4 bytes LE, FuzzedDataProvider reads integral
# values from the end of the input), then records; generated from the same
# structure by writing the bytes the provider will consume.
def reassembly(records, base=100):
    # FuzzedDataProvider takes integers from the end and byte strings from
    # the front, so a seed is the packets' bytes followed by the numbers.
    head = bytearray()
    tail = bytearray()
    tail[0:0] = struct.pack(">I", base)
    for kind, idx_off, pkg, body in records:
        tail[0:0] = bytes([kind])
        tail[0:0] = bytes([idx_off + 20])
        if not kind & 4:
            tail[0:0] = bytes([pkg])
        # random-length string: bytes from the front, a backslash pair ends it
        head += body.replace(b"\\", b"\\\\") + b"\\x"
    return bytes(head + tail)


put("frame_reassembly", "in-order", reassembly([(0x12, 0, 0, b"f0p0;"), (0x12, 0, 1, b"f0p1;"), (0x13, 0, 2, b"f0p2;")]))
put("frame_reassembly", "out-of-order", reassembly([(0x13, 1, 2, b"c"), (0x12, 1, 0, b"a"), (0x12, 1, 1, b"b"),
                                                    (0x13, 2, 0, b"k")]))
put("frame_reassembly", "raw", packet(True, True, 1, 0, b"one") + packet(True, False, 2, 0, b"two"))

# --- shared-memory frame block: seq (4 bytes), slot index, header, picture ----
def block(seq, slot, idx, w, h, length, picture=b""):
    return struct.pack("<I", seq) + bytes([slot]) + struct.pack("<IHHI", idx, w, h, length) + picture


def nv12(w, h):
    return w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)


put("vframe_header", "small", block(2, 0, 1, 4, 2, nv12(4, 2), bytes(range(nv12(4, 2)))))
put("vframe_header", "odd", block(4, 0, 7, 3, 3, nv12(3, 3)))
put("vframe_header", "busy", block(5, 0, 1, 4, 2, nv12(4, 2)))
put("vframe_header", "slot1", block(2, 1, 1, 4, 2, nv12(4, 2)))
put("vframe_header", "too-big", block(2, 0, 1, 3840, 2161, nv12(3840, 2161)))
put("vframe_header", "4k", block(2, 0, 1, 3840, 2160, nv12(3840, 2160)))

# --- update service reply ------------------------------------------------------
data = {"id": 7, "appId": "com.velk.panelhost.controller", "appName": "Panelhost", "appDesc": "",
        "versionName": "1.1.3", "versionCode": "13", "url": "https://127.0.0.1:8443/pkg/p.zip",
        "md5": "0123456789abcdef0123456789abcdef", "reinstall": False}
put("update_reply", "ok", json.dumps({"success": True, "code": 200, "message": "ok", "details": "", "data": data}))
put("update_reply", "null-data", json.dumps({"success": False, "code": 404, "message": "none", "data": None}))
put("update_reply", "wrong-type", json.dumps({"success": True, "code": "200", "data": data}))
put("update_reply", "big-numbers", '{"success":true,"code":1e300,"data":{"id":18446744073709551615,"versionName":"1.1.10.5","versionCode":"99999999999"}}')
put("update_reply", "dots", json.dumps({"success": True, "data": dict(data, versionName="../../x")}))

# --- zip archives ----------------------------------------------------------------
def archive(entries, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, body, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 19, 12, 0, 0))
            info.compress_type = compression
            if mode is not None:
                info.external_attr = mode << 16
                info.create_system = 3
            z.writestr(info, body)
    return buf.getvalue()


put("zip_archive", "package", archive([("Panelhost", b"\x7fELF" + b"\0" * 64, 0o100755), ("qml/", b"", 0o40755),
                                       ("qml/main.qml", b"import QtQuick\n", None)]))
put("zip_archive", "stored", archive([("install.sh", b"#!/bin/sh\necho hi\n", 0o100755)], zipfile.ZIP_STORED))
put("zip_archive", "escape", archive([("../evil", b"x", None), ("C:\\win\\..\\y", b"y", None), ("/abs", b"z", None)]))
put("zip_archive", "symlink", archive([("link", b"/etc/passwd", 0o120777)]))
put("zip_archive", "setuid", archive([("tool", b"x", 0o104755)]))

# --- channel_config.json and host messages -------------------------------------
put("channel_config", "product", json.dumps({
    "device_type": "pc",
    "pc_cfg": {"ch567_pid": 65031, "ch567_vid": 6790, "ch567_change_event": "VID_1A86&PID_FE07",
               "mic_change_event": "VID_1A86&PID_FE07&MI_02"},
    "k4_cfg": {"ch567_pid": 65031, "ch567_vid": 6790, "ch567_change_event": "VID_1A86&PID_FE07",
               "mic_change_event": ""},
    "mic_check_period": 3000}, indent=2))
put("channel_config", "k4-missing", '{"device_type":"k4","pc_cfg":{"ch567_pid":1}}')
put("channel_config", "ptz", '{"scaletype":4,"scalestatus":0}')
put("channel_config", "preset", '{"type":1,"presetstatus":0,"presetindex":2147483647}')
put("channel_config", "float", '{"cmd":13,"type":1.5,"autoframestatus":1e10}')

# --- config.ini (bridge) and velkcheck (updater state) ---------------------------
put("config_ini", "bridge", "[config]\r\nip=127.0.0.1\r\nport=9211\r\n")
put("config_ini", "wrap", "[CONFIG]\nIP = 10.0.0.1 \nport=-70000\n; comment\n")
put("config_ini", "velkcheck", "[download]\nfile_url=https://h/p.zip\nfile_len=123456\ndownload_len=99999999999999999999\n")
put("config_ini", "odd", "[\n[]\n=x\n[config\nip\nport=12abc\n")

# --- version.ini ----------------------------------------------------------------
put("version_ini", "product", "[Panelhost]\r\nversion=1.1.2.729\r\nbaseurl=https://127.0.0.1:8443\r\ncafile=/etc/ca.pem\r\n")
put("version_ini", "quoted", '[Panelhost]\n version = "1.1.10" \n[ Panelhost ]\nversion=\n')
put("version_ini", "odd", "[Panelhost\nversion=1..2...3.4.5\n=\n[]\nx y = z\n\0version=9")
put("version_ini", "big", "[Panelhost]\nversion=99999999999.4294967296.18446744073709551616\n")

# --- registry value files: "VREG", type, name length, name, data ----------------
def regfile(kind, name, data):
    name = name.encode()
    return b"VREG" + struct.pack("<II", kind, len(name)) + name + data


put("registry_value", "string", regfile(1, "ProxyServer", b"http://user:pw@proxy.local:3128\0"))
put("registry_value", "dword", regfile(4, "ProxyEnable", struct.pack("<I", 1)))
put("registry_value", "qword", regfile(11, "x", struct.pack("<Q", 1)))
put("registry_value", "bad-length", b"VREG" + struct.pack("<II", 1, 0xFFFFFFFF) + b"abc")
put("registry_value", "proxy-port", regfile(2, "ProxyServer", b"[::1]:99999999999"))

# --- config.json (Panelhost's device rules), then NUL-separated id/name pairs --
with open(os.path.join(HERE, "..", "PANELHOST", "config.json"), "rb") as f:
    shipped = f.read()


def rule(section, flt):
    return json.dumps({section: [{"devtype": "t", "nodes": [{"level": 0, "cls": "x", "proptype": "p",
                                                             "filter": flt}]}]})


def devices(*pairs):
    return b"\0" + b"\0".join(s.encode() for p in pairs for s in p)


bar = [("USB\\VID_351E&PID_026F&MI_02\\1-3&0002\\PCMC12D0C", "Microphone (Simulated camerabar)"),
       ("USB\\VID_351E&PID_0268&MI_01\\1-3&0001\\VIDEO14", "Simulated android")]
put("config_json", "shipped", shipped)
put("config_json", "shipped-devices", shipped + devices(*bar))
put("config_json", "literal", rule("velkmic", "Microphone (Simulated camerabar)").encode() + devices(*bar))
put("config_json", "invalid", rule("velkmic", "camerabar)").encode() + devices(*bar))
put("config_json", "expression", rule("velkcam", "VID_351E&PID_026F&MI_\\d+\\\\.*VIDEO").encode())
put("config_json", "backtracking", rule("velkspeaker", "^(a|a)*$|X").encode() + devices(("a" * 22 + "X", "")))
put("config_json", "own-bound", rule("velkmic", "(*LIMIT_MATCH=10000000)(a+)+$").encode()
    + devices(("a" * 30 + "!", "aaaa")))
put("config_json", "shapes", b'{"velkcam":{"nodes":[{"filter":""}]},"velkmic":[1,{"nodes":[{}]},'
    b'{"devtype":2,"nodes":[{"filter":"nothing","level":"x"},{"filter":"PCMC\\\\d+D0C$"}]}],'
    b'"velkother":[{"nodes":[{"filter":""}]}]}')
put("config_json", "not-object", b"[1]")
# a few hundred backtracking rules: searches that run to the matcher's own
# bound (about 0.05 s each) would hold this input far past the timeout
put("config_json", "many-backtracking", json.dumps({"velkmic": [{"nodes": [{"filter": "(a|a)+$"}] * 300}]},
                                                   separators=(",", ":")).encode()
    + devices(*[("a" * 30 + "!", "a" * 30 + "!")] * 4))
