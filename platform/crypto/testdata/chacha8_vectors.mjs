// ChaCha8-Poly1305 and XChaCha8-Poly1305 vectors from npm @noble/ciphers 2.5.0
// (npm install @noble/ciphers; node chacha8_vectors.mjs).
import { chacha8, _poly1305_aead, __TESTS } from '@noble/ciphers/chacha.js';
const hex = (b) => Buffer.from(b).toString('hex');
const seq = (n, start) => Uint8Array.from({ length: n }, (_, i) => (start + i) & 255);
const key = seq(32, 0);
const nonce = seq(12, 0x40);
const aad = new TextEncoder().encode('ss');
const c8p = _poly1305_aead(chacha8);
for (const n of [0, 1, 64, 100]) {
  const pt = seq(n, 0x80);
  console.log(`chacha8poly1305 ${n} ${hex(c8p(key, nonce, aad).encrypt(pt))}`);
}
// HChaCha8 by the same construction as noble's hchacha, 8 rounds of its core.
const u32 = (b) => new Uint32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
const sigma = u32(new TextEncoder().encode('expand 32-byte k'));
function hchacha8(k, n16) {
  const i = u32(n16);
  const t = new Uint32Array(16);
  __TESTS.chachaCore(sigma, u32(k), i.subarray(1), t, i[0], 8);
  for (let j = 0; j < 4; j++) { t[j] -= sigma[j]; t[12 + j] -= i[j]; }
  const out = new Uint32Array([t[0], t[1], t[2], t[3], t[12], t[13], t[14], t[15]]);
  return new Uint8Array(out.buffer);
}
const xnonce = seq(24, 0x50);
const sub = hchacha8(key, xnonce.subarray(0, 16));
const n12 = new Uint8Array(12); n12.set(xnonce.subarray(16), 4);
console.log(`hchacha8 ${hex(sub)}`);
for (const n of [0, 100]) {
  const pt = seq(n, 0x80);
  console.log(`xchacha8poly1305 ${n} ${hex(c8p(sub, n12, aad).encrypt(pt))}`);
}
