#pragma once

// What the tests that drive the real core share: the core started against a
// fresh app side, its log, and one REST request with curl.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/corectl/app_side.h"
#include "testing/peer.h"

namespace kalvento::core::coretest {

// The core at core, connected to a fresh app side; its output goes to
// log_path, appended to where a test restarts it on one log. A wrapper
// (a program and its options, faketime for one) runs the core as its
// argument; CorePid() is then the wrapper's.
inline void LaunchCore(std::unique_ptr<AppSide>& app, const std::string& core, const std::string& log_path,
                       bool append = false, std::vector<std::string> wrapper = {}) {
  auto side = AppSide::ListenUnix();
  ASSERT_TRUE(side) << side.error().text();
  app = std::move(*side);
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  std::string program = core;
  std::vector<std::string> args;
  if (!wrapper.empty()) {
    program = wrapper.front();
    args.assign(wrapper.begin() + 1, wrapper.end());
    args.insert(args.end(), {core, app->Address()});
  }
  auto started = app->StartCore(program, args, fd);
  ::close(fd);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(app->Accept(std::chrono::seconds(20)));
}

// One request's answer data; a failed call fails the test and answers null.
inline Json CallOrFail(AppSide& app, const std::string& method, Json data,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto r = app.Call(method, std::move(data), limit);
  if (!r) {
    ADD_FAILURE() << method << ": " << r.error().text();
    return nullptr;
  }
  return r->data;
}

// initVantor on home, then setupConfig of its config.yaml and startListener.
inline void ApplyHome(AppSide& app, const std::string& home) {
  Json init = Json::object();
  init["home-dir"] = home;
  ASSERT_EQ(CallOrFail(app, "initVantor", init.dump()), Json(true));
  ASSERT_EQ(CallOrFail(app, "setupConfig", "{}"), Json(""));
  ASSERT_EQ(CallOrFail(app, "startListener", nullptr), Json(true));
}

inline std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A REST answer: the status (-1 when there was none) and the body.
struct RestReply {
  int status = -1;
  std::string body;
};

// One request with curl, never through a proxy; extra are curl options
// (headers and the like).
inline RestReply Curl(const std::string& method, const std::string& url, const std::string& body = {},
                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-m", "20", "--noproxy", "*", "-X", method, "-o", "-",
                                   "-w", "\n%{http_code}"};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = kalvento::testing::Run(argv);
  RestReply out;
  const auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.output.substr(0, nl);
  out.status = std::atoi(r.output.c_str() + nl + 1);
  if (out.status == 0) out.status = -1;
  return out;
}

}  // namespace kalvento::core::coretest
