// libFuzzer entry for validateConfig as the app sends it: the fuzzed bytes
// are the document in the core's home, named by a request that is framed,
// cut out of the byte stream and decoded as the serving loop does, then
// run by the core's request handler. Every document gets exactly one reply,
// with code 0 and a text (empty, or the parse error).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "action.h"
#include "channel.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "log/log.h"
#include "protocol.h"
#include "testing/corectl/app_side.h"

namespace {

namespace core = kalvento::core;
using namespace std::chrono_literals;

struct Harness {
  core::Channel* channel = nullptr;
  core::Core* handler = nullptr;
  std::unique_ptr<kalvento::core::AppSide> app;
  std::string home;
  std::string document;
  std::uint64_t next = 0;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "validate_config_fuzz: %s\n", why.c_str());
  std::abort();
}

core::ActionResult call(Harness& h, const std::string& method, core::Json data) {
  core::Action a{std::to_string(++h.next) + "-" + method, method, std::move(data)};
  const std::string id = a.id;
  // The frame goes through the reader and decoder of the serving loop.
  core::FrameReader reader;
  std::vector<core::FrameReader::Item> items;
  reader.Feed(core::EncodeFrame(core::EncodeAction(a)), items);
  if (items.size() != 1 || items[0].err) die("request frame not read back");
  auto decoded = core::DecodeAction(items[0].payload);
  if (!decoded) die("request not decoded: " + decoded.error().text());
  drovane::spawn(drovane::control_executor(), h.handler->HandleAction(std::move(*decoded)), "fuzz request");
  for (;;) {
    // Generous: a large document is parsed on the blocking pool.
    auto r = h.app->Read(120s);
    if (!r) die(method + ": no reply: " + r.error().text());
    if (r->id == id) return *r;
  }
}

Harness& harness() {
  static Harness* h = [] {
    auto* s = new Harness();
    // OpenSSL keeps for good the error state of the thread that loads its
    // configuration; made on the pool thread of the first digest, the leak
    // check at exit reports it (904 bytes). Loaded here, on the main thread.
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) die("OpenSSL's start");
    drovane::log::SetLevel(drovane::log::LogLevel::Silent);
    namespace fs = std::filesystem;
    std::string t = (fs::temp_directory_path() / "validate-config-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) die("mkdtemp");
    s->home = t;
    s->document = (fs::path(t) / "fuzz.yaml").string();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    auto ex = drovane::control_executor();
    s->channel = new core::Channel(ex);
    s->handler = new core::Core(ex, *s->channel);
    s->channel->Attach(
        std::make_shared<core::Socket>(ex, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
    s->app = kalvento::core::AppSide::Over(fds[1]);
    core::Json init = core::Json::object();
    init["home-dir"] = s->home;
    init["version"] = 3;
    if (call(*s, "initVantor", init.dump()).data != core::Json(true)) die("initVantor refused");
    std::atexit([] { std::filesystem::remove_all(harness().home); });
    return s;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = harness();
  {
    std::ofstream f(h.document, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) die("write document");
  }
  const auto r = call(h, "validateConfig", h.document);
  if (r.code != 0 || !r.data.is_string()) die("validateConfig replied " + core::Encode(r));
  return 0;
}
