"""The stand-in's signer for the remote configuration document: its own RSA
key, the seal and both document shapes, written from the description of the
signed and sealed remote JSON, not from the client's code.

  signed shape:   {"signed_payload": base64(envelope text), "signature": ...}
  detached shape: the envelope itself plus "signature": the signature covers
                  the canonical JSON of the document without its signature
                  members (keys in UTF-16 order, no white space, reals in
                  their shortest round-trip text).
"""

import base64
import hashlib
import json
import math
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

SEAL_WORDS = "Kalvento Windows remote json seal v1"
SEAL_LABEL = b"SLBJUHGJ-ULWSQZ-RKV738-VHPCEG-D7|isjxzjyw-tauonqz-888077"
SEAL_ALG = "KALVENTO-SEALED-SHA256-STREAM-V1"
SEAL_KEY_ID = "asfrkxza-fmfpuiu-921483"

SIGNATURE_MEMBERS = ["signature", "sig", "signed_payload", "signedPayload", "signature_alg", "signatureAlg",
                     "signatureAlgorithm", "signed_payload_encoding", "signedPayloadEncoding",
                     "signature_version", "signatureVersion"]


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


# ---- canonical JSON ---------------------------------------------------------

def _string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif c < 0x20 or 0xD800 <= c <= 0xDFFF:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _real(x):
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    text = repr(abs(x))
    mantissa, _, exp = text.partition("e")
    whole, _, frac = mantissa.partition(".")
    every = whole + frac
    lead = len(every) - len(every.lstrip("0"))
    digits = every.lstrip("0").rstrip("0")
    n = len(whole) + (int(exp) if exp else 0) - lead  # value = 0.digits * 10^n
    k = len(digits)
    if k <= n <= 21:
        out = digits + "0" * (n - k)
    elif 0 < n <= 21:
        out = digits[:n] + "." + digits[n:]
    elif -6 < n <= 0:
        out = "0." + "0" * (-n) + digits
    else:
        e = n - 1
        out = digits[0] + ("." + digits[1:] if k > 1 else "") + "e" + ("+" if e > 0 else "-") + str(abs(e))
    if "." not in out and "e" not in out:
        out += ".0"
    return sign + out


def canonical(value):
    if isinstance(value, dict):
        keys = sorted(value.keys(), key=lambda k: k.encode("utf-16-be", "surrogatepass"))
        return "{" + ",".join(_string(k) + ":" + canonical(value[k]) for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _real(value)
    return _string(value)


# ---- the signer -------------------------------------------------------------

def signing_key(path=None):
    """A new RSA key, or the one kept at path (made and kept there when the
    file is absent): making one takes a fifth of a second, and tests start a
    stand-in for each case."""
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if path:
        # Written aside and renamed into place: stand-ins starting side by
        # side never read half a key.
        tmp = "%s.%d" % (path, os.getpid())
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        os.rename(tmp, path)
    return key


class Signer:
    def __init__(self, key_path=None):
        self.key = signing_key(key_path)
        self.spki = self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo)
        self.pin = hashlib.sha256(self.spki).hexdigest()
        self.pem = self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo).decode()

    def seal_key(self):
        return hashlib.sha256((SEAL_WORDS + "|" + self.pin).encode()).digest()

    def keystream_xor(self, nonce, data):
        key = self.seal_key()
        out = bytearray()
        for block in range((len(data) + 31) // 32):
            stream = hashlib.sha256(key + nonce + SEAL_LABEL + block.to_bytes(4, "big")).digest()
            chunk = data[block * 32:(block + 1) * 32]
            out.extend(a ^ b for a, b in zip(chunk, stream))
        return bytes(out)

    def seal(self, payload, camel=False, key_id=SEAL_KEY_ID, digest=True, bad_digest=False, nonce=None):
        plain = json.dumps(payload, ensure_ascii=False).encode() if not isinstance(payload, bytes) else payload
        nonce = nonce if nonce is not None else os.urandom(12)
        cipher = self.keystream_xor(nonce, plain)
        names = (["encryptedPayload", "encryptedPayloadAlg", "encryptedPayloadKeyId", "encryptedPayloadNonce",
                  "encryptedPayloadSha256"] if camel else
                 ["encrypted_payload", "encrypted_payload_alg", "encrypted_payload_key_id",
                  "encrypted_payload_nonce", "encrypted_payload_sha256"])
        env = {names[0]: b64url(cipher), names[1]: SEAL_ALG, names[2]: key_id, names[3]: b64url(nonce)}
        if digest:
            h = hashlib.sha256(plain).hexdigest()
            env[names[4]] = ("0" * 64) if bad_digest else h
        return env

    def sign_bytes(self, data):
        return self.key.sign(data, padding.PKCS1v15(), hashes.SHA256())

    def document(self, payload, shape="detached", variant="", extra=None):
        """A signed document. Variants: camel, sig, hex, bad_signature,
        unsealed, wrong_key_id, digest_mismatch, not_object (signed shape:
        a signed text that is no object). extra: members added to the
        envelope before signing (numbers, keys beyond the BMP...)."""
        camel = variant == "camel"
        if variant == "unsealed":
            env = dict(payload)
        else:
            env = self.seal(payload, camel=camel, key_id="wrong-key-id" if variant == "wrong_key_id" else SEAL_KEY_ID,
                            bad_digest=variant == "digest_mismatch")
        if extra:
            env.update(extra)
        sig_name = "sig" if variant == "sig" else "signature"
        alg_name = "signatureAlg" if camel else "signature_alg"
        if shape == "signed":
            text = "[1, 2]" if variant == "not_object" else json.dumps(env, ensure_ascii=False, separators=(", ", ": "))
            signed = text.encode()
            doc = {("signedPayload" if camel else "signed_payload"): base64.b64encode(signed).decode(),
                   ("signedPayloadEncoding" if camel else "signed_payload_encoding"): "base64",
                   alg_name: "SHA256withRSA"}
        else:
            text = canonical(env)
            signed = text.encode()
            doc = dict(env)
            doc[alg_name] = "SHA256withRSA"
        sig = self.sign_bytes(signed)
        if variant == "bad_signature":
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        doc[sig_name] = sig.hex() if variant == "hex" else base64.b64encode(sig).decode()
        return doc, text, sig
