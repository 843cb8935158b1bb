/*
 * Builds the pieces of Encrypted Client Hello: an inner hello with the real content and an outer
 * one that shows the public name. MakeEchHellos derives both from the caller's hello and records
 * which extensions the inner one may take from the outer. EncodeInnerForEch relies on that record
 * to shorten and pad the inner hello, and EchOuterExtension lays out the outer entry with a zeroed
 * payload. FindHelloExtension locates an entry in an encoded message, and EchConfirmation computes
 * the value that signals acceptance.
 */
#include "platform/tls/ech.h"

#include <algorithm>

#include "platform/tls/key_schedule.h"
#include "platform/tls/wire.h"

namespace platform::tls {

// The trailing zero byte is part of the label and separates it from the configuration.
Bytes EchInfo(ByteView config) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.begin(), config.end());
  return info;
}

namespace {

bool never_in_ech(std::uint16_t t) { return t == ext::kPreSharedKey || t == ext::kEarlyData; }

// Where the ECH entry goes: where the caller's hello had one (a GREASE
// entry), else before a pre_shared_key, else last.
std::size_t ech_slot(const std::vector<Extension>& exts) {
  for (std::size_t i = 0; i < exts.size(); ++i)
    if (exts[i].type == ext::kEncryptedClientHello) return i;
  for (std::size_t i = 0; i < exts.size(); ++i)
    if (exts[i].fill == Extension::Fill::kPreSharedKey) return i;
  return exts.size();
}

}  // namespace

EchHellos MakeEchHellos(const ClientHello& hello, const EchOffer& offer) {
  EchHellos h;
  ClientHello base = hello;
  // Removed before the copies are made, so neither hello offers a pre-shared key or early data.
  std::erase_if(base.extensions, [](const Extension& x) { return never_in_ech(x.type); });
  const std::size_t slot = ech_slot(base.extensions);
  // A slot at the end of the list means no entry was found, so the bound is tested before the
  // element is read.
  const bool had_ech = slot < base.extensions.size() && base.extensions[slot].type == ext::kEncryptedClientHello;

  h.inner = base;
  Extension marker{ext::kEncryptedClientHello, {1}, Extension::Fill::kNone};  // inner
  if (had_ech) {
    h.inner.extensions[slot] = marker;
  } else {
    h.inner.extensions.insert(h.inner.extensions.begin() + static_cast<long>(slot), marker);
  }
  // The referenced extensions sit together in the inner hello, in the
  // outer's order, where the first of them was.
  std::vector<Extension> taken;
  std::size_t first = SIZE_MAX;
  // The index stays put after an erase, because the next entry has moved into its place.
  for (std::size_t i = 0; i < h.inner.extensions.size();) {
    const auto& e = h.inner.extensions[i];
    // The name and the ECH entry differ between the two hellos, and padding depends on each one's
    // length, so none of them can be taken from the outer.
    const bool compress = e.type != ext::kServerName && e.type != ext::kEncryptedClientHello &&
                          e.fill != Extension::Fill::kPadding &&
                          std::find(offer.compress.begin(), offer.compress.end(), e.type) != offer.compress.end();
    if (!compress) {
      ++i;
      continue;
    }
    if (first == SIZE_MAX) first = i;
    h.compressed.push_back(e.type);
    taken.push_back(e);
    h.inner.extensions.erase(h.inner.extensions.begin() + static_cast<long>(i));
  }
  // Erasures happen at or after first, so it is still a valid place. Taking B and D from A B C D
  // leaves A C, and inserting at 1 gives A B D C.
  if (!taken.empty())
    h.inner.extensions.insert(h.inner.extensions.begin() + static_cast<long>(first), taken.begin(), taken.end());

  h.outer = base;
  Extension outer_ech{ext::kEncryptedClientHello, {}, Extension::Fill::kNone};
  if (had_ech) {
    h.outer.extensions[slot] = outer_ech;
  } else {
    h.outer.extensions.insert(h.outer.extensions.begin() + static_cast<long>(slot), outer_ech);
  }
  Extension sni = exts::ServerName(offer.public_name);
  auto it = std::find_if(h.outer.extensions.begin(), h.outer.extensions.end(),
                         [](const Extension& x) { return x.type == ext::kServerName; });
  if (it != h.outer.extensions.end()) {
    *it = std::move(sni);
  } else {
    h.outer.extensions.insert(h.outer.extensions.begin(), std::move(sni));
  }
  return h;
}

Bytes EncodeInnerForEch(const EchHellos& h, const std::array<std::uint8_t, 32>& random, const ClientHelloFill& fill,
                        std::uint8_t max_name_length) {
  ClientHello enc = h.inner;
  // The session ID is left out because the server copies it from the outer hello.
  enc.session_id.clear();
  if (!h.compressed.empty()) {
    std::size_t first = SIZE_MAX;
    for (std::size_t i = 0; i < enc.extensions.size();) {
      if (std::find(h.compressed.begin(), h.compressed.end(), enc.extensions[i].type) != h.compressed.end()) {
        if (first == SIZE_MAX) first = i;
        enc.extensions.erase(enc.extensions.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    Extension outer_exts{ext::kEchOuterExtensions, {}, Extension::Fill::kNone};
    Writer w(outer_exts.data);
    auto list = w.Open(1);
    for (auto t : h.compressed) w.U16(t);
    w.Close(list);
    // MakeEchHellos put these entries side by side, so one reference can stand for the whole run
    // and be expanded in the same place.
    enc.extensions.insert(enc.extensions.begin() + static_cast<long>(first), std::move(outer_exts));
  }
  // The key_share entry may have moved into the reference: its fill then
  // has nothing to fill.
  Bytes msg = EncodeClientHello(enc, random, fill);
  // Skips the handshake header, one byte of type and three of length.
  Bytes out(msg.begin() + 4, msg.end());
  // Padding hides the name's length: up to the configuration's longest
  // name, then to a multiple of 32.
  std::size_t pad = 0;
  if (const Extension* sni = h.inner.Find(ext::kServerName); sni && sni->data.size() > 5) {
    // Five bytes precede the name: list length, name type and name length. For peer.test the data
    // is 14 bytes and the name 9; with a maximum of 20 that gives 11 bytes of padding.
    const std::size_t name_len = sni->data.size() - 5;
    pad = max_name_length > name_len ? max_name_length - name_len : 0;
  } else {
    // Nine is what a server_name extension adds besides the name, so a hello without one is padded
    // as if it had the longest.
    pad = std::size_t{max_name_length} + 9;
  }
  // Rounds up and adds nothing to an exact multiple: 200 bytes give 31 - 199 % 32 = 24, hence 224,
  // while 224 give 0.
  pad += 31 - ((out.size() + pad - 1) % 32);
  out.insert(out.end(), pad, 0);
  return out;
}

Bytes EchOuterExtension(const EchOffer& offer, ByteView enc, std::size_t payload_len) {
  Bytes d;
  Writer w(d);
  w.U8(0);  // outer
  w.U16(offer.kdf);
  w.U16(offer.aead);
  w.U8(offer.config_id);
  auto e = w.Open(2);
  w.Raw(enc);
  w.Close(e);
  w.U16(static_cast<std::uint16_t>(payload_len));
  // Zeros hold the payload's place, since the outer hello is authenticated with the payload
  // zeroed.
  d.insert(d.end(), payload_len, 0);
  return d;
}

// Returns the offset of the extension's data within the whole message, header included, and its
// length. A message that cannot be parsed and one without the type both give nullopt.
std::optional<std::pair<std::size_t, std::size_t>> FindHelloExtension(ByteView hello_msg, std::uint16_t type) {
  if (hello_msg.size() < 4) return std::nullopt;
  Reader r(hello_msg.subspan(4));
  std::uint16_t version;
  ByteView random, sid, suites, comp, exts;
  if (!r.U16(version) || !r.Raw(32, random) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp) ||
      !r.Vec(2, exts))
    return std::nullopt;
  Reader e(exts);
  std::uint16_t t;
  ByteView d;
  while (e.U16(t) && e.Vec(2, d))
    if (t == type) return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(d.data() - hello_msg.data()), d.size()};
  return std::nullopt;
}

Bytes EchConfirmation(Hash h, ByteView inner_random, ByteView transcript_hash, bool hrr) {
  // The inner random is the keying material, so a matching value shows that the server has read
  // the inner hello.
  Bytes prk = HkdfExtract(h, {}, inner_random);
  return HkdfExpandLabel(h, prk, hrr ? "hrr ech accept confirmation" : "ech accept confirmation", transcript_hash, 8);
}

}  // namespace platform::tls
