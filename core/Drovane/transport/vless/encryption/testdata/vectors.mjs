// One full VLESS encryption handshake from fixed seeds and randomness, built
// from npm @noble/post-quantum 0.8.0, @noble/curves, @noble/hashes and
// @noble/ciphers 2.5.0 (npm install them beside this file; node vectors.mjs).
// Mode "random", hops X25519 then ML-KEM-768, padding 100-35-35 on both
// ends, lifetime 600-600s, AES-256-GCM; the client's first record "ping" and
// the server's "pong".
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { x25519 } from '@noble/curves/ed25519.js';
import { blake3 } from '@noble/hashes/blake3.js';
import { gcm, ctr } from '@noble/ciphers/aes.js';

const hex = (b) => Buffer.from(b).toString('hex');
const cat = (...a) => { const o = new Uint8Array(a.reduce((n, x) => n + x.length, 0)); let i = 0; for (const x of a) { o.set(x, i); i += x.length; } return o; };
const fillBytes = (n, v) => new Uint8Array(n).fill(v);
// The randomness of each end: a byte counter, the client's from 0, the server's from 0x80.
const source = (start) => { let c = start; return (n) => Uint8Array.from({ length: n }, () => (c++) & 255); };
const crand = source(0), srand = source(0x80);

const derive = (context, key) => blake3(key, { context, dkLen: 32 });
// AES-256-CTR keystreams that go on from call to call.
function keystream(key, iv) {
  const k = derive(new TextEncoder().encode('VLESS'), key);
  const stream = ctr(k, iv).encrypt(new Uint8Array(1 << 16));
  let at = 0;
  return (p) => { for (let i = 0; i < p.length; i++) p[i] ^= stream[at++]; return p; };
}
function aead(context, key) {
  const k = derive(context, key);
  const nonce = new Uint8Array(12);
  const inc = () => { for (let i = 11; i >= 0; i--) if (++nonce[i] !== 0) break; };
  return {
    seal(pt, ad = new Uint8Array(0), n) { if (!n) inc(); return gcm(k, n || nonce.slice(), ad).encrypt(pt); },
    open(ct, ad = new Uint8Array(0), n) { if (!n) inc(); return gcm(k, n || nonce.slice(), ad).decrypt(ct); },
  };
}
const be16 = (v) => Uint8Array.of(v >> 8, v & 255);
const ones = fillBytes(12, 0xff);

// The server's hop keys and what the client knows of them.
const xPriv = fillBytes(32, 0x11);
const xPub = x25519.getPublicKey(xPriv);
const mSeed = fillBytes(64, 0x22);
const mKeys = ml_kem768.keygen(mSeed);
const hops = [{ mlkem: false, pub: xPub }, { mlkem: true, pub: mKeys.publicKey }];
console.log(`x25519_pub ${hex(xPub)}`);

// Client hello.
const random = crand(16);
const relay = [];
let hopKey, prev;
for (let i = 0; i < hops.length; i++) {
  const h = hops[i];
  let share;
  if (!h.mlkem) {
    const eph = crand(32);
    share = x25519.getPublicKey(eph);
    hopKey = x25519.getSharedSecret(eph, h.pub);
  } else {
    const enc = ml_kem768.encapsulate(h.pub, crand(32));
    share = enc.cipherText;
    hopKey = enc.sharedSecret;
  }
  keystream(h.pub, random)(share);  // xorpub and random
  if (prev) prev(share.subarray(0, 32));
  relay.push(share);
  if (i + 1 < hops.length) {
    prev = keystream(hopKey, random);
    relay.push(prev(blake3(hops[i + 1].pub, { dkLen: 32 })));
  }
}
const hop = aead(random, hopKey);
const ckeys = ml_kem768.keygen(crand(64));
const cx = crand(32);
const clientKeys = cat(ckeys.publicKey, x25519.getPublicKey(cx));
const P = 35;
const hello = cat(random, ...relay, hop.seal(be16(1232)), hop.seal(clientKeys), hop.seal(be16(P - 18)),
                  hop.seal(new Uint8Array(P - 34)));
console.log(`hello ${hex(hello)}`);

// Server reply.
const enc = ml_kem768.encapsulate(clientKeys.subarray(0, 1184), srand(32));
const sx = srand(32);
const serverKeys = cat(enc.cipherText, x25519.getPublicKey(sx));
const pfs = cat(enc.sharedSecret, x25519.getSharedSecret(sx, clientKeys.subarray(1184)));
const united = cat(pfs, hopKey);
const ticket = srand(16);
ticket.set(be16(600), 0);
const sOut = aead(serverKeys, united);
const F = 35;
const reply = cat(hop.seal(serverKeys, undefined, ones), sOut.seal(ticket), sOut.seal(be16(F - 18)),
                  sOut.seal(new Uint8Array(F - 34)));
console.log(`reply ${hex(reply)}`);

// The first record each way, its header masked.
const cOut = aead(clientKeys, united);
const record = (a, mask, pt) => {
  const h = Uint8Array.of(0x17, 3, 3, 0, pt.length + 16);
  const body = a.seal(pt, h);
  return cat(mask(h.slice()), body);
};
console.log(`client_record ${hex(record(cOut, keystream(united, random), new TextEncoder().encode('ping')))}`);
console.log(`server_record ${hex(record(sOut, keystream(united, ticket), new TextEncoder().encode('pong')))}`);
