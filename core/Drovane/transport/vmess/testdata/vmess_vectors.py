#!/usr/bin/env python3
# Vectors for the VMess header primitives, from Python's own hashlib, hmac
# and openssl's command line for the AES block: the nested-HMAC
# key derivation, the command key and a sealed auth ID.
import hashlib, hmac, subprocess, struct, zlib

class Nested:
    """A hash object whose digest is HMAC(key) over the parent hash."""
    def __init__(self, key, parent, data=b""):
        self.key, self.parent = key, parent
        self.block_size, self.digest_size = 64, 32
        self.buf = bytearray(data)
    def update(self, d): self.buf += d
    def copy(self):
        n = Nested(self.key, self.parent); n.buf = bytearray(self.buf); return n
    def digest(self):
        return hmac.new(self.key, bytes(self.buf), self.parent).digest()

def kdf(key, *path):
    h = lambda d=b"": hashlib.sha256(d)
    for k in [b"VMess AEAD KDF", *path]:
        h = (lambda k, p: (lambda d=b"": Nested(k, p, d)))(k, h)
    o = h(); o.update(key); return o.digest()

uid = bytes.fromhex("b831381d63244d53ad4f8cda48b30811")
cmd = hashlib.md5(uid + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()
print("cmd_key", cmd.hex())
print("kdf0", kdf(b"key").hex())
print("kdf1", kdf(cmd, b"AES Auth ID Encryption").hex())
print("kdf3", kdf(cmd, b"VMess Header AEAD Key", b"0123456789abcdef", b"nonce123").hex())
block = struct.pack(">q", 1700000000) + bytes([1, 2, 3, 4])
block += struct.pack(">I", zlib.crc32(block))
key = kdf(cmd, b"AES Auth ID Encryption")[:16]
enc = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()], input=block,
                     capture_output=True, check=True).stdout
print("auth_id", enc.hex())
