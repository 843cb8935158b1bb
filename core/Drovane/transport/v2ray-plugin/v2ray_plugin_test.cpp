#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/testutil.h"
#include "component/tls/client.h"
#include "component/tls/server.h"
#include "testing/loopback.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/shadowsocks/shadowaead/aead.h"
#include "transport/vmess/websocket.h"

namespace drovane::transport::v2rayplugin {
namespace {

using kalvento::testing::Bytes;
using kalvento::testing::Go;
namespace shadowaead = transport::shadowaead;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::WriteAll;

std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

class MuxTest : public ::testing::Test {
 protected:
  Executor ex = io_pool().next();
  kalvento::testing::TcpPair pair = MakeTcpPair(ex);
  net::ConnPtr raw = pair.server;
  std::shared_ptr<Mux> mux = std::make_shared<Mux>(pair.client);
};

TEST_F(MuxTest, FirstWriteOpensTheSession) {
  auto wire = RunOn(ex, [&]() -> Task<std::string> {
    auto w = co_await mux->Write(Bytes("abc"));
    EXPECT_EQ(w.n, 3u);
    auto w2 = co_await mux->Write(Bytes("d"));
    EXPECT_EQ(w2.n, 1u);
    co_return co_await ReadN(raw, 25 + 9);
  });
  EXPECT_EQ(wire, B({0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x04,
                     0x00, 0x00, 0x02, 0x01, 0x00, 0x03, 0x61, 0x62, 0x63}) +
                      B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 'd'}));
}

// A stream that hands out its input in the chunks given, one chunk (or
// what fits of it) per read, then the end.
class MuxChunkConn final : public net::Conn {
 public:
  MuxChunkConn(Executor ex, std::vector<std::string> chunks) : ex_(std::move(ex)), chunks_(std::move(chunks)) {}
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (next_ == chunks_.size()) co_return net::IoResult{0, kEOF};
    auto& c = chunks_[next_];
    const std::size_t n = std::min(p.size(), c.size());
    std::memcpy(p.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) ++next_;
    co_return net::IoResult{n, {}};
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
  Status Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// Keep-alive and data-less frames are skipped; the payloads of frames that
// came together leave in one read, as much as the reader's buffer holds; a
// payload larger than the frames' buffer goes straight to the reader; an
// end frame ends the stream, and an end inside a frame is an unexpected
// one. Any split of the input (down to a byte per read) gives the same.
TEST_F(MuxTest, ReadsDataFramesOnly) {
  const std::string big(100, 'x'), huge(40000, 'y');
  // A keep-alive, data, a new-session frame with its destination, a
  // keep-alive with data, 100 bytes of data, 40000 bytes, the end.
  const std::string input = B({0x00, 0x04, 0x00, 0x00, 0x04, 0x00}) +
                            B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 0x68, 0x69}) +
                            B({0x00, 0x0C, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x50, 0x01, 1, 2, 3, 4}) +
                            B({0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 'n', 'o'}) +
                            B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 100}) + big +
                            B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x9C, 0x40}) + huge;
  const std::string end = B({0x00, 0x04, 0x00, 0x00, 0x03, 0x00});
  for (std::size_t size : {input.size() + end.size(), std::size_t{4096}, std::size_t{1}}) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << (cut ? " cut inside the last frame" : ""));
      const std::string in = cut ? input.substr(0, input.size() - 5) : input + end;
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < in.size(); at += size) chunks.push_back(in.substr(at, size));
      auto m = std::make_shared<Mux>(std::make_shared<MuxChunkConn>(ex, chunks));
      auto [data, first, err] = RunOn(ex, [&]() -> Task<std::tuple<std::string, std::size_t, Error>> {
        std::string all;
        std::size_t first = 0;
        std::array<std::uint8_t, 60> b;
        for (int i = 0; i < 100000; ++i) {
          auto r = co_await m->Read(b);
          if (i == 0) first = r.n;
          all.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
          if (r.err) co_return std::tuple{all, first, r.err};
        }
        co_return std::tuple{all, first, Error::New("no end")};
      });
      const std::string want = "hi" + big + huge;
      EXPECT_TRUE(data == want.substr(0, cut ? want.size() - 5 : want.size())) << data.size();
      EXPECT_TRUE(err.is(cut ? kUnexpectedEOF : kEOF)) << err.text();
      if (size > 1) {
        EXPECT_EQ(first, 60u);  // "hi" and the start of the next payload together
      }
    }
  }
}

TEST_F(MuxTest, RefusesLongMetadata) {
  const std::string input = B({0x02, 0x01, 0x00, 0x00, 0x02, 0x01});
  auto err = RunOn(ex, [&]() -> Task<Error> {
    co_await WriteAll(raw, input);
    std::array<std::uint8_t, 16> b;
    auto r = co_await mux->Read(b);
    co_return r.err;
  });
  EXPECT_TRUE(err.is(kInvalidMetaLen)) << err.text();
}

TEST_F(MuxTest, CloseSendsTheEndFrame) {
  auto wire = RunOn(ex, [&]() -> Task<std::string> {
    (void)co_await mux->Write(Bytes("a"));
    (void)mux->Close();
    std::string all;
    std::array<std::uint8_t, 256> b;
    for (;;) {
      auto r = co_await raw->Read(b);
      all.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) break;
    }
    co_return all;
  });
  EXPECT_TRUE(wire.ends_with(B({0x00, 0x04, 0x00, 0x00, 0x03, 0x00}))) << wire.size();
}

// Written from another thread than the connection's reads, as a multiplexed
// session does, and closed from a third: the end frame follows what was
// written and the read ends. Under tsan this is the race check.
TEST(MuxThreads, WrittenFromAnotherThreadAndClosedFromAThird) {
  const Executor ex = io_pool().next(), other = io_pool().next();
  auto pair = MakeTcpPair(ex);
  auto m = std::make_shared<Mux>(vmess::newWebsocketConn(pair.client, vmess::WebsocketSide::kClient));
  auto far = pair.server;
  auto drain = Go(ex, [far]() -> Task<std::size_t> {
    std::size_t n = 0;
    std::array<std::uint8_t, 4096> b;
    for (;;) {
      auto r = co_await far->Read(b);
      n += r.n;
      if (r.err) co_return n;
    }
  });
  auto reader = Go(ex, [m]() -> Task<bool> {
    std::array<std::uint8_t, 256> b;
    auto r = co_await m->Read(b);
    co_return r.n == 0 && r.err;
  });
  auto writer = Go(other, [m]() -> Task<void> {
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 50; ++i) {
      if ((co_await m->Write(Bytes(chunk))).err) co_return;
    }
  });
  (void)m->Close();
  kalvento::testing::Await(writer);
  EXPECT_TRUE(kalvento::testing::Await(reader));
  // The opening frame came with the first write, if any got out.
  EXPECT_GT(kalvento::testing::Await(drain), 0u);
}


// Writes in pieces of at most `piece` bytes, as the plugin server sends each
// small WebSocket frame in a TLS record of its own.
class PieceConn final : public net::testing::PassConn {
 public:
  PieceConn(net::ConnPtr inner, std::size_t piece) : PassConn(std::move(inner)), piece_(piece) {}
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    std::size_t done = 0;
    while (done < p.size()) {
      auto w = co_await inner_->Write(p.subspan(done, std::min(piece_, p.size() - done)));
      done += w.n;
      if (w.err) co_return net::IoResult{done, w.err};
    }
    co_return net::IoResult{done, {}};
  }

 private:
  std::size_t piece_;
};

// Shadowsocks in the mux in WebSocket frames in TLS records, as the plugin
// client stacks them: one read of the Shadowsocks layer opens every whole
// chunk the layers below already hold, not only the 32 KiB that one read of
// the WebSocket and mux layers passes up.
TEST(MuxStack, OneShadowsocksReadTakesEveryChunkTheLayersBelowHold) {
  char tmpl[] = "/tmp/mux-stack-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  const auto made = kalvento::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/key.pem", "-out",
                                            dir + "/cert.pem", "-days", "1", "-subj", "/CN=peer.test"});
  ASSERT_TRUE(made.ok()) << made.output;
  auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  tls::ServerOptions server_opts;
  server_opts.Certificate = text(dir + "/cert.pem");
  server_opts.PrivateKey = text(dir + "/key.pem");
  auto server_cfg = tls::NewServerConfig(server_opts);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(server_cfg) << server_cfg.error().text();
  const std::vector<std::uint8_t> key(16, 7);
  auto cipher = shadowaead::AESGCM(key);
  ASSERT_TRUE(cipher);

  // Eight chunks of 8,000 bytes in frames of 1,600 bytes (about 41
  // records); then four of 16,383 bytes, each one mux frame larger than a
  // record, whose payloads go straight into the Shadowsocks layer's buffer,
  // in WebSocket frames of a record's size, of pieces cut across them, of
  // several records (as our server side writes them), whose data the
  // WebSocket layer takes straight from the records; and masked, as a
  // client sends them, read by the server side.
  struct Case {
    std::size_t chunk, chunks, piece;
    bool first = false;
    bool to_server = false;
  };
  for (const Case tc : {Case{8000, 8, 1600, true}, Case{16383, 4, 16384}, Case{16383, 4, 5000}, Case{16383, 4, 65472},
                        Case{16383, 4, 40000}, Case{16383, 4, 40000, false, true}, Case{16383, 4, 1600, false, true}}) {
    SCOPED_TRACE(fmt::format("chunks of {} in frames of {}{}", tc.chunk, tc.piece, tc.to_server ? ", masked" : ""));
    Executor ex = io_pool().next();
    auto pair = MakeTcpPair(ex);
    auto server_sizes = std::make_shared<net::testing::SizesConn>(pair.server);
    auto client_sizes = std::make_shared<net::testing::SizesConn>(pair.client);
    auto server_tls =
        Go(ex, [&]() -> Task<Result<tls::ConnPtr>> { co_return co_await tls::Server(server_sizes, *server_cfg); });
    tls::Config cfg;
    cfg.ServerName = "peer.test";
    cfg.InsecureSkipVerify = true;
    auto client_tls =
        RunOn(ex, [&]() -> Task<Result<tls::ConnPtr>> { co_return co_await tls::Client(client_sizes, cfg); });
    ASSERT_TRUE(client_tls) << client_tls.error().text();
    auto served = kalvento::testing::Await(server_tls);
    ASSERT_TRUE(served) << served.error().text();

    const std::size_t kChunk = tc.chunk, kChunks = tc.chunks;
    std::string data(kChunk * kChunks, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
    using transport::vmess::WebsocketSide;
    const tls::ConnPtr& from = tc.to_server ? *client_tls : *served;
    const tls::ConnPtr& to = tc.to_server ? *served : *client_tls;
    auto sizes = tc.to_server ? client_sizes : server_sizes;
    auto writer = std::make_shared<shadowaead::Conn>(
        std::make_shared<Mux>(std::make_shared<PieceConn>(
            transport::vmess::newWebsocketConn(from, tc.to_server ? WebsocketSide::kClient : WebsocketSide::kServer),
            tc.piece)),
        *cipher);
    // The handshake's bytes have been read already.
    const std::size_t wire = RunOn(ex, [&]() -> Task<std::size_t> {
      const std::size_t before = std::accumulate(sizes->writes.begin(), sizes->writes.end(), std::size_t{0});
      for (std::size_t at = 0; at < data.size(); at += kChunk) {
        auto w = co_await writer->Write(Bytes(data).subspan(at, kChunk));
        EXPECT_FALSE(w.err) << w.err.text();
      }
      co_return std::accumulate(sizes->writes.begin(), sizes->writes.end(), std::size_t{0}) - before;
    });
    // Every byte sent is in our socket before the first read (behind the
    // server's session tickets).
    const int fd = (tc.to_server ? pair.server : pair.client)->NativeHandle();
    ASSERT_TRUE(kalvento::testing::Eventually([&] {
      int queued = 0;
      return ioctl(fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= wire;
    })) << wire;

    auto reader = std::make_shared<shadowaead::Conn>(
        std::make_shared<Mux>(
            transport::vmess::newWebsocketConn(to, tc.to_server ? WebsocketSide::kServer : WebsocketSide::kClient)),
        *cipher);
    // The TLS layer's first raw read takes its small buffer's worth (a chunk
    // or two), the next one the rest, which the second read opens whole.
    auto [reads, got] = RunOn(ex, [&]() -> Task<std::pair<std::vector<std::size_t>, std::string>> {
      std::vector<std::uint8_t> b(64 * 1024);
      std::vector<std::size_t> reads;
      std::string all;
      while (all.size() < data.size()) {
        auto r = co_await reader->Read(b);
        reads.push_back(r.n);
        all.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) {
          ADD_FAILURE() << r.err.text();
          break;
        }
      }
      co_return std::pair{reads, all};
    });
    EXPECT_TRUE(got == data) << got.size();
    if (tc.first) {
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_EQ(reads[0] % kChunk, 0u);
      EXPECT_GE(reads[1], 5 * kChunk);
    } else {
      // The TLS layer reads in its large buffer now: one read takes all.
      EXPECT_EQ(reads.size(), 1u);
    }
    (void)(*client_tls)->Close();
    (void)(*served)->Close();
  }
}

}  // namespace
}  // namespace drovane::transport::v2rayplugin
