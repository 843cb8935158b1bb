#pragma once

// Helpers shared by this package's tests.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/net/conn.h"
#include "testing/task.h"

namespace drovane::tls::testing {

using kalvento::testing::RunOn;

using namespace std::chrono_literals;

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream (or an error); the error is left in *err.
inline Task<std::string> ReadAll(net::ConnPtr c, Error* err) {
  std::string out;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto r = co_await c->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      *err = r.err;
      co_return out;
    }
  }
}

}  // namespace drovane::tls::testing
