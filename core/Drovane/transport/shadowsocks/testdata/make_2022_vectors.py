#!/usr/bin/python3
"""Writes vectors2022.inc: one request of the 2022 method
2022-blake3-aes-128-gcm over TCP and one datagram, both with an identity
header, built apart from our code: keys from `b3sum --derive-key` and
`b3sum` (package b3sum), single AES blocks from `openssl enc`, the chunks
sealed with python3-cryptography's AES-GCM. Run it from this folder; the
output is committed."""

import base64
import struct
import subprocess

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

IPSK = bytes(range(0x00, 0x10))
UPSK = bytes(range(0x10, 0x20))
SALT = bytes(range(0x20, 0x30))
TIME = 1700000000


def b3(data: bytes, n: int, context: str = "") -> bytes:
    args = ["b3sum", "--no-names", "--raw", "-l", str(n)]
    if context:
        args += ["--derive-key", context]
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def aes_block(key: bytes, block: bytes) -> bytes:
    return subprocess.run(
        ["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()], input=block, capture_output=True, check=True
    ).stdout


def nonce(n: int) -> bytes:
    return n.to_bytes(12, "little")


def tcp_request() -> bytes:
    ik = b3(IPSK + SALT, 16, "shadowsocks 2022 identity subkey")
    eih = aes_block(ik, b3(UPSK, 16))
    sub = AESGCM(b3(UPSK + SALT, 16, "shadowsocks 2022 session subkey"))
    dest = b"\x03\x0bexample.com" + struct.pack(">H", 80)
    var = dest + struct.pack(">H", 4) + b"\x00" * 4 + b"GET /"
    fixed = b"\x00" + struct.pack(">QH", TIME, len(var))
    more = b" HTTP/1.0\r\n\r\n"
    return (
        SALT
        + eih
        + sub.encrypt(nonce(0), fixed, None)
        + sub.encrypt(nonce(1), var, None)
        + sub.encrypt(nonce(2), struct.pack(">H", len(more)), None)
        + sub.encrypt(nonce(3), more, None)
    )


def udp_request() -> bytes:
    sid = bytes(range(1, 9))
    hdr = sid + struct.pack(">Q", 0)
    eih_plain = bytes(a ^ b for a, b in zip(b3(UPSK, 16), hdr))
    body = b"\x00" + struct.pack(">QH", TIME, 0) + b"\x01\xc0\x00\x02\x09" + struct.pack(">H", 5353) + b"ping"
    sub = AESGCM(b3(UPSK + sid, 16, "shadowsocks 2022 session subkey"))
    return aes_block(IPSK, hdr) + aes_block(IPSK, eih_plain) + sub.encrypt(hdr[4:], body, None)


password = base64.b64encode(IPSK).decode() + ":" + base64.b64encode(UPSK).decode()
with open("vectors2022.inc", "w") as f:
    f.write("// Written by make_2022_vectors.py; do not edit.\n")
    f.write(f'constexpr const char* k2022Password = "{password}";\n')
    f.write(f"constexpr std::int64_t k2022Time = {TIME};\n")
    f.write(f'constexpr const char* k2022TCPRequest = "{tcp_request().hex()}";\n')
    f.write(f'constexpr const char* k2022UDPRequest = "{udp_request().hex()}";\n')
