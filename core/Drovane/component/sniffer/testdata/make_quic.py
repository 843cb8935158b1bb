#!/usr/bin/python3
# Builds the QUIC Initial packets of the sniffer tests with python3-cryptography
# (independent of our code): the client Initial of RFC 9001 Appendix A.2 and a
# ClientHello split over two Initial packets with its CRYPTO frames out of
# order. Writes quic_vectors.h next to this script.
import os
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")

def hmac256(key, data):
    h = hmac.HMAC(key, hashes.SHA256()); h.update(data); return h.finalize()

def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return hmac256(secret, info + b"\x01")[:length]

def keys(dcid):
    initial = hmac256(SALT_V1, dcid)
    client = expand_label(initial, b"client in", 32)
    return expand_label(client, b"quic key", 16), expand_label(client, b"quic iv", 12), expand_label(client, b"quic hp", 16)

def varint2(v):
    return (0x4000 | v).to_bytes(2, "big")

def protect(dcid, pn, payload, first=0xc3, version=1, size=1200):
    key, iv, hp = keys(dcid)
    pnlen = (first & 3) + 1
    head = bytes([first]) + version.to_bytes(4, "big") + bytes([len(dcid)]) + dcid + b"\x00" + b"\x00"
    length = size - len(head) - 2
    payload = payload + b"\x00" * (length - pnlen - 16 - len(payload))
    header = head + varint2(length) + pn.to_bytes(pnlen, "big")
    nonce = bytearray(iv)
    for i, b in enumerate(pn.to_bytes(12, "big")):
        nonce[i] ^= b
    sealed = AESGCM(key).encrypt(bytes(nonce), payload, header)
    packet = bytearray(header + sealed)
    pnoff = len(head) + 2
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(bytes(packet[pnoff + 4:pnoff + 20])) + enc.finalize()
    packet[0] ^= mask[0] & 0x0f
    for i in range(pnlen):
        packet[pnoff + i] ^= mask[1 + i]
    return bytes(packet)

def crypto(offset, data):
    def v(x):
        return bytes([x]) if x < 64 else varint2(x)
    return b"\x06" + v(offset) + v(len(data)) + data

CLIENT_HELLO = bytes.fromhex(
    "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c000004130113020100"
    "00c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018001000070005046"
    "16c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d"
    "43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e515708"
    "06048000ffff")
assert len(CLIENT_HELLO) == 241

DCID = bytes.fromhex("8394c8f03e515708")
key, iv, hp = keys(DCID)
# RFC 9001 A.1's client keys.
assert key.hex() == "1f369613dd76d5467730efcbe3b1a22d", key.hex()
assert iv.hex() == "fa044b2f42a3fd3b46fb255c"
assert hp.hex() == "9f50449e04a0e810283a1e9933adedd2"

# A.2: one CRYPTO frame at offset 0, packet number 2 in four bytes.
frame = b"\x06\x00" + varint2(241) + CLIENT_HELLO
rfc = protect(DCID, 2, frame)
assert len(rfc) == 1200
# The protected packet of A.2 starts with these bytes.
assert rfc[:22].hex() == "c000000001088394c8f03e5157080000449e7b9aec34", rfc[:22].hex()

# Split: the first packet carries bytes 100.. (frame order reversed inside
# it too), the second bytes 0..100; sent first and second.
dcid2 = bytes.fromhex("0011223344556677")
part1 = crypto(170, CLIENT_HELLO[170:]) + b"\x01" + crypto(100, CLIENT_HELLO[100:170])
part2 = b"\x02\x00\x00\x00\x00" + crypto(0, CLIENT_HELLO[:100])
split1 = protect(dcid2, 0, part1, first=0xc1)
split2 = protect(dcid2, 1, part2, first=0xc1)
# A Handshake packet (type 2) of the same connection, and an Initial that
# carries a STREAM frame (not allowed there).
handshake = protect(dcid2, 2, b"\x01", first=0xe1)
stream = protect(dcid2, 3, b"\x08\x00\x01x", first=0xc1)

def arr(name, b):
    body = ",".join("0x%02x" % x for x in b)
    return "inline const std::vector<std::uint8_t> %s = {%s};\n" % (name, body)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quic_vectors.h")
with open(out, "w") as f:
    f.write("#pragma once\n\n// Written by make_quic.py (python3-cryptography); do not edit.\n\n"
            "#include <cstdint>\n#include <vector>\n\nnamespace drovane::sniffer::testdata {\n\n")
    f.write(arr("kRfc9001ClientInitial", rfc))
    f.write(arr("kSplitFirst", split1))
    f.write(arr("kSplitSecond", split2))
    f.write(arr("kHandshake", handshake))
    f.write(arr("kStreamInInitial", stream))
    f.write("\n}  // namespace drovane::sniffer::testdata\n")
