// The client's chunks with sealed lengths and padding, which v2ray 4.34
// does not speak, opened here by a server side written with OpenSSL's AEAD
// directly: the request header, the first body chunk, then a response
// header and chunk written back.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/testutil.h"
#include "transport/vmess/client.h"
#include "transport/vmess/header.h"

namespace drovane::transport::vmess {
namespace {

using net::relay::testing::RunOn;

// AES-128-GCM through EVP, written apart from the client's own code.
std::vector<std::uint8_t> gcm(bool seal, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad = {}) {
  // One routine serves both directions, chosen by the last argument of the init call. The key must
  // be 16 bytes and the nonce 12, since EVP reads those lengths from the pointers without being
  // told the spans' sizes.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data(), seal ? 1 : 0);
  int n = 0;
  if (!ad.empty()) EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  // Sealed data is the ciphertext followed by a 16-byte tag. Opening therefore needs at least 16
  // bytes of input and gives 16 fewer, while sealing gives 16 more: 2 bytes become 18, and an
  // empty input becomes a bare tag.
  const std::size_t len = seal ? in.size() : in.size() - 16;
  std::vector<std::uint8_t> out(len + (seal ? 16 : 0));
  if (len > 0) EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(len));
  // The expected tag has to be set before the final call, which does the comparison. When sealing,
  // the tag exists only after that call, so it is fetched below.
  if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + len));
  const bool ok = EVP_CipherFinal_ex(ctx, out.data() + len, &n) == 1;
  if (seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
  EVP_CIPHER_CTX_free(ctx);
  // A failed tag check gives an empty vector, which looks the same as opening an empty payload.
  // Callers therefore check the size of what they get back.
  if (!ok) return {};
  return out;
}

// The chunk counter, high byte first, replaces the first two bytes of the IV, and IV bytes 2 to 11
// follow. Count 258 gives 01 02 and then iv[2]. Each direction counts from 0 under its own IV.
std::array<std::uint8_t, 12> chunkNonce(std::uint16_t count, const Key16& iv) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), iv.data(), 12);
  n[0] = static_cast<std::uint8_t>(count >> 8);
  n[1] = static_cast<std::uint8_t>(count);
  return n;
}

std::string_view sv(std::span<const std::uint8_t> p) { return {reinterpret_cast<const char*>(p.data()), p.size()}; }

TEST(VmessClientFraming, SealedLengthsAndPaddingBothWays) {
  const auto ex = io_pool().next();
  auto pair = net::relay::testing::tcp_pair(ex);
  const std::string user = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // Both options are needed for this framing: one adds random-length padding behind each payload,
  // the other seals the chunk lengths instead of masking them. The option byte checked further
  // down shows that the request announces both.
  auto client = Client::New(user, "aes-128-gcm", 0, {.GlobalPadding = true, .AuthenticatedLength = true, .Now = nullptr});
  ASSERT_TRUE(client);
  const auto cmd = CmdKey((*client)->user_id());
  const std::string payload(3000, 'q'), reply = "the answer";
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    // Named first: a braced temporary inside co_await is destroyed twice
    // by g++ 12 (common/async/task.h).
    Destination dst{"example.com", {}, 443};
    auto c = co_await (*client)->DialConn(pair.client, dst);
    EXPECT_TRUE(c);
    if (!c) co_return "";
    // This write is awaited before the server side reads anything, so the header and the payload
    // must fit in what the socket pair buffers. A much larger payload would need a reader running
    // beside it.
    auto w = co_await (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    EXPECT_FALSE(w.err);
    // The server side reads the wire as it comes.
    std::vector<std::uint8_t> wire;
    // Tops up wire until it holds at least n bytes, counted from its front. A read may bring more
    // than asked for; the surplus stays in wire for the next step, which is why consumed parts are
    // erased as the parsing goes on.
    auto need = [&](std::size_t n) -> Task<bool> {
      std::vector<std::uint8_t> b(65536);
      while (wire.size() < n) {
        auto r = co_await pair.server->Read(b);
        wire.insert(wire.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) co_return false;
      }
      co_return true;
    };
    // The fixed front of a request is 42 bytes: 16 of aid, 18 for the sealed length (2 bytes and a
    // tag), and 8 of nonce.
    if (!co_await need(42)) co_return "";
    const auto aid = std::span<const std::uint8_t>(wire).first(16);
    const auto nonce = std::span<const std::uint8_t>(wire).subspan(34, 8);
    // The length and the header are sealed under different keys and nonces, told apart by the
    // label. Mixing aid and nonce into the derivation ties them to this one request. GCM takes 12
    // nonce bytes, so just the front of the longer KDF output is used.
    const auto lk = KDF16(cmd, {"VMess Header AEAD Key_Length", sv(aid), sv(nonce)});
    const auto li = KDF(cmd, {"VMess Header AEAD Nonce_Length", sv(aid), sv(nonce)});
    auto len = gcm(false, lk, std::span(li).first(12), std::span<const std::uint8_t>(wire).subspan(16, 18), aid);
    EXPECT_EQ(len.size(), 2u);
    if (len.size() != 2) co_return "";
    const std::size_t hlen = len[0] << 8 | len[1];
    // The length just opened counts the plain header, so its tag adds 16. For hlen 60 the request
    // ends at 42 + 60 + 16 = 118, where the body begins.
    if (!co_await need(42 + hlen + 16)) co_return "";
    const auto hk = KDF16(cmd, {"VMess Header AEAD Key", sv(aid), sv(nonce)});
    const auto hi = KDF(cmd, {"VMess Header AEAD Nonce", sv(aid), sv(nonce)});
    auto header = gcm(false, hk, std::span(hi).first(12), std::span<const std::uint8_t>(wire).subspan(42, hlen + 16), aid);
    EXPECT_EQ(header.size(), hlen);
    // The fixed fields of the header, up to and including the command, take 38 bytes, so this
    // check covers the reads below: IV at 1 to 16, key at 17 to 32, response byte at 33, options
    // at 34.
    if (header.size() < 38) co_return "";
    Key16 iv{}, key{};
    std::memcpy(iv.data(), header.data() + 1, 16);
    std::memcpy(key.data(), header.data() + 17, 16);
    const std::uint8_t resp_v = header[33];
    EXPECT_EQ(header[34], kOptChunkStream | kOptChunkMasking | kOptGlobalPadding | kOptAuthenticatedLength);
    // From here the front of wire is the start of the first body chunk.
    wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(42 + hlen + 16));

    // Body: padding length from SHAKE128 of the IV, the sealed length
    // under KDF16(key, "auth_len"), the sealed payload, the padding.
    Shake128 shake(iv);
    const auto lenkey = KDF16(key, {"auth_len"});
    std::string body;
    // The client may split the payload as it likes; the loop goes on until as many bytes as were
    // written have been recovered. The counter feeds the nonces, so it must step once per chunk.
    for (std::uint16_t count = 0; body.size() < payload.size(); ++count) {
      // One draw per chunk, in chunk order, because both ends walk the same SHAKE128 stream. A
      // draw too many or too few would misplace the padding of the chunks after it. The result
      // lies between 0 and 63.
      const std::size_t pad = shake.Next() % 64;
      if (!co_await need(18)) co_return "";
      auto l = gcm(false, lenkey, chunkNonce(count, iv), std::span<const std::uint8_t>(wire).first(18));
      EXPECT_EQ(l.size(), 2u);
      if (l.size() != 2) co_return "";
      // The sealed value leaves out the payload's tag but includes the padding. With 100 payload
      // bytes and 20 of padding it says 120, and 136 bytes follow the sealed length.
      const std::size_t total = (l[0] << 8 | l[1]) + 16;
      if (!co_await need(18 + total)) co_return "";
      // The padding lies behind the tag and is not sealed, so it must be cut off first; otherwise
      // its last bytes would be taken for the tag. The length and the payload share a nonce, which
      // works because their keys differ.
      auto plain = gcm(false, key, chunkNonce(count, iv), std::span<const std::uint8_t>(wire).subspan(18, total - pad));
      EXPECT_FALSE(plain.empty());
      if (plain.empty()) co_return "";
      body.append(plain.begin(), plain.end());
      wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(18 + total));
    }
    EXPECT_TRUE(body == payload);

    // The answer: the sealed response header, then one padded chunk.
    Key16 rk{}, riv{};
    // The response key and IV are the first 16 bytes of the SHA-256 of the request's key and IV,
    // so the client can work them out without their being sent.
    std::array<std::uint8_t, 32> h{};
    SHA256(key.data(), 16, h.data());
    std::memcpy(rk.data(), h.data(), 16);
    SHA256(iv.data(), 16, h.data());
    std::memcpy(riv.data(), h.data(), 16);
    // The response byte from the request comes back first, which ties the answer to that request.
    // The length sealed below, 0 4, is the size of these four bytes.
    const std::vector<std::uint8_t> rh = {resp_v, 0, 0, 0};
    const std::array<std::uint8_t, 2> rhl{0, 4};
    const auto rlk = KDF16(rk, {"AEAD Resp Header Len Key"});
    const auto rli = KDF(riv, {"AEAD Resp Header Len IV"});
    const auto rhk = KDF16(rk, {"AEAD Resp Header Key"});
    const auto rhi = KDF(riv, {"AEAD Resp Header IV"});
    std::vector<std::uint8_t> out = gcm(true, rlk, std::span(rli).first(12), rhl);
    auto sealed_rh = gcm(true, rhk, std::span(rhi).first(12), rh);
    out.insert(out.end(), sealed_rh.begin(), sealed_rh.end());
    Shake128 rshake(riv);
    const std::size_t pad = rshake.Next() % 64;
    // The reply is 10 bytes, so with 20 of padding total is 46 and the length sent is 30,
    // mirroring what the request side was read with.
    const std::size_t total = reply.size() + 16 + pad;
    const std::array<std::uint8_t, 2> tl{static_cast<std::uint8_t>((total - 16) >> 8),
                                         static_cast<std::uint8_t>(total - 16)};
    auto sl = gcm(true, KDF16(rk, {"auth_len"}), chunkNonce(0, riv), tl);
    out.insert(out.end(), sl.begin(), sl.end());
    auto sp = gcm(true, rk, chunkNonce(0, riv),
                  std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    out.insert(out.end(), sp.begin(), sp.end());
    out.resize(out.size() + pad, 0xEE);
    // Then the end mark: an empty sealed payload.
    const std::size_t pad2 = rshake.Next() % 64;
    // An empty payload leaves its tag and the padding. The tag is not counted, so the length
    // equals the padding alone. Count 1 and the second draw from rshake carry on from the reply
    // chunk.
    const std::array<std::uint8_t, 2> el{static_cast<std::uint8_t>(pad2 >> 8), static_cast<std::uint8_t>(pad2)};
    auto se = gcm(true, KDF16(rk, {"auth_len"}), chunkNonce(1, riv), el);
    out.insert(out.end(), se.begin(), se.end());
    auto sz = gcm(true, rk, chunkNonce(1, riv), {});
    out.insert(out.end(), sz.begin(), sz.end());
    out.resize(out.size() + pad2, 0xEE);
    (void)co_await pair.server->Write(out);
    // The server side does not close its end, so the read has to finish on the empty chunk. No
    // error here means that chunk was taken as an orderly end.
    auto [text, err] = co_await net::relay::testing::read_all(*c);
    EXPECT_FALSE(err) << err.text();
    (void)(*c)->Close();
    co_return text;
  });
  EXPECT_EQ(got, reply);
}

// The body key, IV and response byte of a sealed request read off wire
// (taken from the front of it), or nothing while more bytes are needed.
struct OpenedRequest {
  Key16 key{}, iv{};
  std::uint8_t response = 0;
};
std::optional<OpenedRequest> openRequest(std::vector<std::uint8_t>& wire, const Key16& cmd) {
  // Callers add what they read to wire and call again, starting from the front each time. Nothing
  // is removed until the whole header has been opened, so a partial request can be tried
  // repeatedly.
  if (wire.size() < 42) return std::nullopt;
  const auto aid = std::span<const std::uint8_t>(wire).first(16);
  const auto nonce = std::span<const std::uint8_t>(wire).subspan(34, 8);
  const auto lk = KDF16(cmd, {"VMess Header AEAD Key_Length", sv(aid), sv(nonce)});
  const auto li = KDF(cmd, {"VMess Header AEAD Nonce_Length", sv(aid), sv(nonce)});
  auto len = gcm(false, lk, std::span(li).first(12), std::span<const std::uint8_t>(wire).subspan(16, 18), aid);
  // A length that does not open gives the same nullopt as too few bytes.
  if (len.size() != 2) return std::nullopt;
  const std::size_t hlen = len[0] << 8 | len[1];
  if (wire.size() < 42 + hlen + 16) return std::nullopt;
  const auto hk = KDF16(cmd, {"VMess Header AEAD Key", sv(aid), sv(nonce)});
  const auto hi = KDF(cmd, {"VMess Header AEAD Nonce", sv(aid), sv(nonce)});
  auto header = gcm(false, hk, std::span(hi).first(12), std::span<const std::uint8_t>(wire).subspan(42, hlen + 16), aid);
  if (header.size() < 38) return std::nullopt;
  OpenedRequest r;
  std::memcpy(r.iv.data(), header.data() + 1, 16);
  std::memcpy(r.key.data(), header.data() + 17, 16);
  r.response = header[33];
  // Body bytes that came in with the header stay in wire.
  wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(42 + hlen + 16));
  return r;
}

// A long answer in chunks of mixed sizes, sent in large writes, read back
// at every read size: whole chunks, chunks cut across reads, reads that end
// on a chunk's edge or one byte short of it. With and without a tag behind
// each payload (aes-128-gcm, none), lengths masked.
TEST(VmessClientFraming, LongAnswerAtEveryReadSize) {
  const std::string user = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // One round is 156563 bytes, so the twelve below make 1878756. The tiny chunks between full ones
  // put several chunk edges inside one read.
  const std::size_t sizes[] = {16384, 16384, 16384, 16384, 100, 16384, 7, 16383, 16384, 1, 16384, 16384, 9000};
  std::string answer;
  std::vector<std::size_t> cuts;
  for (int round = 0; round < 12; ++round)
    for (std::size_t n : sizes) {
      cuts.push_back(n);
      // Letters depend on the position and the round, so neighbouring bytes differ and a lost,
      // repeated or misplaced byte shows up in the comparison.
      for (std::size_t i = 0; i < n; ++i) answer.push_back(static_cast<char>('a' + (answer.size() * 7 + round) % 26));
    }
  for (const char* security : {"aes-128-gcm", "none"}) {
    const bool sealed = std::string_view(security) != "none";
    auto client = Client::New(user, security, 0, {});
    ASSERT_TRUE(client);
    const auto cmd = CmdKey((*client)->user_id());
    // The sizes sit around a full chunk: 16383 is one byte short of its payload, 16384 exact, and
    // 16400 the payload with its tag. The largest exceeds a whole server write.
    for (std::size_t read_size : {1u, 1000u, 16383u, 16384u, 16400u, 65536u, 70000u, 300000u}) {
      const auto ex = io_pool().next();
      auto pair = net::relay::testing::tcp_pair(ex);
      auto got = RunOn(ex, [&]() -> Task<std::string> {
        Destination dst{"example.com", {}, 80};
        auto c = co_await (*client)->DialConn(pair.client, dst);
        EXPECT_TRUE(c);
        if (!c) co_return "";
        std::vector<std::uint8_t> wire, b(65536);
        std::optional<OpenedRequest> req;
        while (!(req = openRequest(wire, cmd))) {
          auto r = co_await pair.server->Read(b);
          wire.insert(wire.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
          if (r.err) co_return "request: " + r.err.text();
        }
        Key16 rk{}, riv{};
        std::array<std::uint8_t, 32> h{};
        SHA256(req->key.data(), 16, h.data());
        std::memcpy(rk.data(), h.data(), 16);
        SHA256(req->iv.data(), 16, h.data());
        std::memcpy(riv.data(), h.data(), 16);
        const std::vector<std::uint8_t> rh = {req->response, 0, 0, 0};
        const std::array<std::uint8_t, 2> rhl{0, 4};
        const auto rli = KDF(riv, {"AEAD Resp Header Len IV"});
        const auto rhi = KDF(riv, {"AEAD Resp Header IV"});
        // Shared, because the writer spawned below runs on its own and may still be using the
        // bytes when this coroutine ends.
        auto out = std::make_shared<std::vector<std::uint8_t>>(
            gcm(true, KDF16(rk, {"AEAD Resp Header Len Key"}), std::span(rli).first(12), rhl));
        auto sealed_rh = gcm(true, KDF16(rk, {"AEAD Resp Header Key"}), std::span(rhi).first(12), rh);
        out->insert(out->end(), sealed_rh.begin(), sealed_rh.end());
        Shake128 mask(riv);
        std::size_t at = 0;
        std::uint16_t count = 0;
        // Appends the next n bytes of answer as one chunk. The position, the counter and the mask
        // stream advance together, so chunks must be built in the order they are sent.
        auto chunk = [&](std::size_t n) {
          const auto p = std::span(reinterpret_cast<const std::uint8_t*>(answer.data()) + at, n);
          at += n;
          const auto body = sealed ? gcm(true, rk, chunkNonce(count, riv), p) : std::vector<std::uint8_t>(p.begin(), p.end());
          ++count;
          // Unlike a sealed length, the masked one counts the tag. A 100-byte payload is sent as
          // 116 with aes-128-gcm and as 100 with none, and the end mark as 16 or 0, each XORed
          // with the next mask.
          const std::uint16_t len = static_cast<std::uint16_t>(body.size()) ^ mask.Next();
          out->push_back(static_cast<std::uint8_t>(len >> 8));
          out->push_back(static_cast<std::uint8_t>(len));
          out->insert(out->end(), body.begin(), body.end());
        };
        for (std::size_t n : cuts) chunk(n);
        chunk(0);  // the end mark
        auto server = pair.server;
        // Runs beside the reads below. Awaiting the writes first could leave the server stuck on
        // full socket buffers with nobody emptying them.
        spawn(ex, [server, out]() -> Task<void> {
          // Large writes: the client's receives find many chunks at once.
          for (std::size_t i = 0; i < out->size(); i += 200000) {
            const auto part = std::span<const std::uint8_t>(*out).subspan(i, std::min<std::size_t>(200000, out->size() - i));
            if ((co_await server->Write(part)).err) co_return;
          }
        }, "vmess long answer");
        std::string text;
        std::vector<std::uint8_t> in(read_size);
        // A bound on a stall, not on the whole answer: read a byte at a
        // time, it takes millions of reads.
        std::size_t renewed = 0;
        (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
        for (;;) {
          auto r = co_await (*c)->Read(in);
          EXPECT_LE(r.n, read_size);
          text.append(reinterpret_cast<const char*>(in.data()), r.n);
          // Each further 65536 bytes received buys another 20 seconds, so slow progress passes and
          // a standstill does not.
          if (text.size() - renewed >= 65536) {
            renewed = text.size();
            (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
          }
          // Checked after the append, so bytes delivered together with an error still count.
          if (r.err) {
            EXPECT_TRUE(r.err.is(kEOF)) << r.err.text();
            break;
          }
        }
        (void)(*c)->Close();
        co_return text;
      });
      // Sizes are compared first and the contents as a plain bool, so a mismatch does not print
      // nearly two megabytes of text.
      EXPECT_EQ(got.size(), answer.size()) << security << " read size " << read_size;
      EXPECT_TRUE(got == answer) << security << " read size " << read_size;
    }
  }
}

// The body key and IV of the response to req, and its sealed header.
struct Response {
  Key16 key{}, iv{};
  std::vector<std::uint8_t> head;
};
Response responseTo(const OpenedRequest& req) {
  Response r;
  std::array<std::uint8_t, 32> h{};
  SHA256(req.key.data(), 16, h.data());
  std::memcpy(r.key.data(), h.data(), 16);
  SHA256(req.iv.data(), 16, h.data());
  std::memcpy(r.iv.data(), h.data(), 16);
  const std::vector<std::uint8_t> rh = {req.response, 0, 0, 0};
  const std::array<std::uint8_t, 2> rhl{0, 4};
  const auto rli = KDF(r.iv, {"AEAD Resp Header Len IV"});
  const auto rhi = KDF(r.iv, {"AEAD Resp Header IV"});
  // The head comes to 38 bytes: 2 of length and 4 of header, each with its own 16-byte tag.
  r.head = gcm(true, KDF16(r.key, {"AEAD Resp Header Len Key"}), std::span(rli).first(12), rhl);
  const auto sealed = gcm(true, KDF16(r.key, {"AEAD Resp Header Key"}), std::span(rhi).first(12), rh);
  r.head.insert(r.head.end(), sealed.begin(), sealed.end());
  return r;
}

// A ChaCha20-Poly1305 body chunk sealed through EVP: its key is MD5 of the
// body key, then MD5 of that.
std::vector<std::uint8_t> chachaSeal(const Key16& key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, 32> k{};
  const auto a = MD5(key);
  const auto b = MD5(a);
  // ChaCha20 wants a 32-byte key and the body key has 16, so the two digests are laid end to end.
  std::memcpy(k.data(), a.data(), 16);
  std::memcpy(k.data() + 16, b.data(), 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nonce.data(), 1);
  std::vector<std::uint8_t> out(in.size() + 16);
  int n = 0;
  if (!in.empty()) EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + in.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Where alteredAnswer flips one bit, if anywhere. The test trace prints the value as 0, 1 or 2.
enum class Alter { kNothing, kPayload, kTag };

// The response header, then three chunks and the end mark; the second
// chunk altered as asked. Built outside the coroutine: g++ 12 mishandles
// temporaries of conditional expressions in coroutine frames.
std::vector<std::uint8_t> alteredAnswer(const OpenedRequest& req, bool chacha, Alter alter) {
  auto resp = responseTo(req);
  std::vector<std::uint8_t> out = resp.head;
  Shake128 mask(resp.iv);
  // The empty last part is the end mark. The index also serves as the chunk counter in the nonces.
  const std::vector<std::string> parts = {"first chunk;", std::string(3000, 'x'), "third", ""};
  for (std::uint16_t i = 0; i < 4; ++i) {
    const auto p = std::span(reinterpret_cast<const std::uint8_t*>(parts[i].data()), parts[i].size());
    auto body = chacha ? chachaSeal(resp.key, chunkNonce(i, resp.iv), p) : gcm(true, resp.key, chunkNonce(i, resp.iv), p);
    // The bit is flipped after sealing, so the length and the mask stream stay right and only
    // authentication can notice. The sealed chunk has 3016 bytes: 1234 falls in the ciphertext and
    // the last byte in the tag.
    if (i == 1 && alter == Alter::kPayload) body[1234] ^= 0x01;
    if (i == 1 && alter == Alter::kTag) body.back() ^= 0x80;
    const std::uint16_t len = static_cast<std::uint16_t>(body.size()) ^ mask.Next();
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// One byte altered in the second chunk's payload or tag: the first chunk is
// read, then the read fails authentication and nothing of the altered chunk
// is delivered. Unaltered, all three chunks and the end arrive.
TEST(VmessClientFraming, AlteredChunkFailsAuthentication) {
  const std::string user = "b831381d-6324-4d53-ad4f-8cda48b30811";
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305"})
    for (Alter alter : {Alter::kNothing, Alter::kPayload, Alter::kTag}) {
      SCOPED_TRACE(::testing::Message() << security << " alter " << static_cast<int>(alter));
      auto client = Client::New(user, security, 0, {});
      ASSERT_TRUE(client);
      const auto cmd = CmdKey((*client)->user_id());
      const bool chacha = std::string_view(security) == "chacha20-poly1305";
      const auto ex = io_pool().next();
      auto pair = net::relay::testing::tcp_pair(ex);
      auto got = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> {
        Destination dst{"example.com", {}, 80};
        auto c = co_await (*client)->DialConn(pair.client, dst);
        EXPECT_TRUE(c);
        std::pair<std::string, Error> result;
        if (!c) co_return result;
        std::vector<std::uint8_t> wire, b(65536);
        std::optional<OpenedRequest> req;
        while (!(req = openRequest(wire, cmd))) {
          auto r = co_await pair.server->Read(b);
          wire.insert(wire.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
          if (r.err) {
            result.second = r.err;
            co_return result;
          }
        }
        const auto out = alteredAnswer(*req, chacha, alter);
        (void)co_await pair.server->Write(out);
        (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
        // The result pairs the text read with the error that ended it, so the first chunk can be
        // checked even when the second fails.
        result = co_await net::relay::testing::read_all(*c);
        (void)(*c)->Close();
        co_return result;
      });
      if (alter == Alter::kNothing) {
        EXPECT_FALSE(got.second) << got.second.text();
        EXPECT_EQ(got.first, "first chunk;" + std::string(3000, 'x') + "third");
      } else {
        EXPECT_EQ(got.first, "first chunk;");
        EXPECT_EQ(got.second.text(), "vmess: message authentication failed");
      }
    }
}

// The mux request (the XUDP carrier) names no address: command 3 right
// after the reserved byte, then the padding and the checksum; the TCP and
// UDP requests carry port, type and address there.
TEST(VmessClientFraming, MuxRequestCarriesNoAddress) {
  auto client = Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", 0, {});
  ASSERT_TRUE(client);
  const Key16 key{}, iv{};
  const Destination dst{"", netip::Addr::MustParse("10.0.0.1"), 53};
  // In order: version, IV, key, response byte, options, padding and security, reserved byte,
  // command. That makes 38 bytes, with the command at index 37.
  const std::size_t fixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;
  struct Case {
    std::uint8_t command;
    std::size_t address;  // bytes of port, type and address
  } cases[] = {{kCommandTCP, 2 + 1 + 4}, {kCommandUDP, 2 + 1 + 4}, {kCommandMux, 0}};
  for (const auto& c : cases) {
    // The padding length is passed in, so the full size is known beforehand: with 7 bytes of
    // padding a TCP request is 38 + 7 + 7 + 4 = 56 bytes and a mux request 49.
    for (std::size_t pad : {0u, 7u}) {
      const auto h = (*client)->RequestHeader(c.command, dst, key, iv, 0x5a, pad);
      ASSERT_EQ(h.size(), fixed + c.address + pad + 4) << int(c.command);
      EXPECT_EQ(h[fixed - 1], c.command);
      // The padding length takes the high four bits of this byte, so 7 reads as 0x7 there.
      EXPECT_EQ(h[fixed - 3] >> 4, pad);
      // The checksum covers everything before its own four bytes, padding included, and is stored
      // high byte first.
      const std::uint32_t sum = Fnv1a32(std::span(h).first(h.size() - 4));
      // The cast keeps the shift by 24 unsigned; a byte would otherwise be promoted to int, and a
      // high one would reach the sign bit.
      EXPECT_EQ(static_cast<std::uint32_t>(h[h.size() - 4]) << 24 | h[h.size() - 3] << 16 | h[h.size() - 2] << 8 |
                    h[h.size() - 1],
                sum);
      if (c.address > 0) {
        // Port 53 is stored high byte first as 0 53, ahead of the address type.
        EXPECT_EQ(h[fixed], 0);
        EXPECT_EQ(h[fixed + 1], 53);
        EXPECT_EQ(h[fixed + 2], 1) << "IPv4";
      }
    }
  }
}

}  // namespace
}  // namespace drovane::transport::vmess
