/*
 * Turns a ClientHello description into the bytes of its handshake message. The exts helpers build
 * extension entries: most encode their body at once, while the key share and padding ones only
 * carry a mark that encode_hello resolves from the fill data. Every variable-length field is
 * bracketed by a Writer Open and Close, nested so that inner lengths are closed before outer ones.
 * EncodeClientHello runs that encoder once, or twice when padding is needed.
 */
#include "platform/tls/client_hello.h"

#include <stdexcept>

#include "platform/tls/wire.h"

namespace platform::tls {

// Returns the first entry of that type, or null. The pointer refers into extensions, so adding or
// removing entries can invalidate it.
const Extension* ClientHello::Find(std::uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

namespace exts {

// The list holds one name: for a 9-byte host the name length is 9, the list length 12 and the body
// 14 bytes.
Extension ServerName(std::string_view host) {
  Extension e{ext::kServerName, {}, Extension::Fill::kNone};
  Writer w(e.data);
  auto list = w.Open(2);
  w.U8(0);  // host_name
  auto name = w.Open(2);
  w.Raw(AsBytes(host));
  w.Close(name);
  w.Close(list);
  return e;
}

Extension SupportedGroups(const std::vector<std::uint16_t>& groups) {
  Extension e{ext::kSupportedGroups, {}, Extension::Fill::kNone};
  Writer w(e.data);
  auto list = w.Open(2);
  for (auto g : groups) w.U16(g);
  w.Close(list);
  return e;
}

Extension SignatureAlgorithms(const std::vector<std::uint16_t>& schemes) {
  Extension e{ext::kSignatureAlgorithms, {}, Extension::Fill::kNone};
  Writer w(e.data);
  auto list = w.Open(2);
  for (auto s : schemes) w.U16(s);
  w.Close(list);
  return e;
}

Extension SupportedVersions(const std::vector<std::uint16_t>& versions) {
  Extension e{ext::kSupportedVersions, {}, Extension::Fill::kNone};
  Writer w(e.data);
  // This list has a one-byte length, unlike the groups and schemes above, so at most 127 versions
  // fit.
  auto list = w.Open(1);
  for (auto v : versions) w.U16(v);
  w.Close(list);
  return e;
}

// Two levels of length: {"h2"} becomes 00 03 02 'h' '2'.
Extension Alpn(const std::vector<std::string>& protocols) {
  Extension e{ext::kAlpn, {}, Extension::Fill::kNone};
  Writer w(e.data);
  auto list = w.Open(2);
  for (const auto& p : protocols) {
    auto one = w.Open(1);
    w.Raw(AsBytes(p));
    w.Close(one);
  }
  w.Close(list);
  return e;
}

Extension PskModes(const std::vector<std::uint8_t>& modes) {
  Extension e{ext::kPskKeyExchangeModes, {}, Extension::Fill::kNone};
  Writer w(e.data);
  auto list = w.Open(1);
  for (auto m : modes) w.U8(m);
  w.Close(list);
  return e;
}

Extension KeyShare() { return {ext::kKeyShare, {}, Extension::Fill::kKeyShare}; }
Extension Padding() { return {ext::kPadding, {}, Extension::Fill::kPadding}; }
Extension Empty(std::uint16_t type) { return {type, {}, Extension::Fill::kNone}; }

Extension RecordSizeLimit(std::uint16_t limit) {
  Extension e{ext::kRecordSizeLimit, {}, Extension::Fill::kNone};
  Writer(e.data).U16(limit);
  return e;
}

Extension Raw(std::uint16_t type, Bytes data) { return {type, std::move(data), Extension::Fill::kNone}; }

}  // namespace exts

// The length field has 24 bits, so body must stay under 16 MiB.
Bytes HandshakeMessage(std::uint8_t type, ByteView body) {
  Bytes out;
  out.reserve(4 + body.size());
  Writer w(out);
  w.U8(type);
  w.U24(static_cast<std::uint32_t>(body.size()));
  w.Raw(body);
  return out;
}

namespace {

Bytes encode_hello(const ClientHello& h, const std::array<std::uint8_t, 32>& random, const ClientHelloFill& fill,
                   std::size_t padding) {
  Bytes out;
  Writer w(out);
  w.U8(1);
  // The header is written here too, so out.size() is the whole message length that pad_to counts.
  auto msg = w.Open(3);
  w.U16(h.legacy_version);
  w.Raw(random);
  auto sid = w.Open(1);
  w.Raw(h.session_id);
  w.Close(sid);
  auto suites = w.Open(2);
  for (auto s : h.cipher_suites) w.U16(s);
  w.Close(suites);
  auto comp = w.Open(1);
  w.Raw(h.compression_methods);
  w.Close(comp);
  auto exts = w.Open(2);
  for (std::size_t i = 0; i < h.extensions.size(); ++i) {
    const auto& e = h.extensions[i];
    w.U16(e.type);
    auto body = w.Open(2);
    switch (e.fill) {
      case Extension::Fill::kNone: w.Raw(e.data); break;
      case Extension::Fill::kKeyShare: {
        auto list = w.Open(2);
        for (std::size_t k = 0; k < h.key_shares.size(); ++k) {
          w.U16(h.key_shares[k].group);
          auto ke = w.Open(2);
          // Shares and public keys are matched by index; a share with no key supplied goes out
          // with an empty one.
          if (k < fill.key_exchange.size()) w.Raw(fill.key_exchange[k]);
          w.Close(ke);
        }
        w.Close(list);
        break;
      }
      case Extension::Fill::kPadding: out.insert(out.end(), padding, 0); break;
      case Extension::Fill::kPreSharedKey: {
        // The binders are computed over the hello up to the binder list, so nothing may follow
        // this extension.
        if (i + 1 != h.extensions.size()) throw std::logic_error("pre_shared_key must be the last extension");
        w.Raw(fill.psk_identities);
        auto binders = w.Open(2);
        for (auto len : fill.binder_lengths) {
          w.U8(static_cast<std::uint8_t>(len));
          // Zeros hold each binder's place, so patching the real ones in later changes no length.
          out.insert(out.end(), len, 0);
        }
        w.Close(binders);
        break;
      }
    }
    w.Close(body);
  }
  w.Close(exts);
  w.Close(msg);
  return out;
}

}  // namespace

// The first pass already includes the padding entry's own 4-byte header, so the shortfall is
// exactly the number of zeros: 400 bytes with pad_to 512 gives 112. A hello already that long
// keeps an empty padding entry.
Bytes EncodeClientHello(const ClientHello& hello, const std::array<std::uint8_t, 32>& random,
                        const ClientHelloFill& fill) {
  Bytes out = encode_hello(hello, random, fill, 0);
  if (hello.pad_to > out.size() && hello.Find(ext::kPadding)) out = encode_hello(hello, random, fill, hello.pad_to - out.size());
  return out;
}

}  // namespace platform::tls
