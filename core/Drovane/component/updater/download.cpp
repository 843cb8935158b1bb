/*
 * Fetches the whole body of a URL for a caller that may block. DownloadForBytes starts the
 * coroutine Fetch on the io pool and waits on a future, and Fetch's body or error comes back
 * through the shared promise. Fetch works under a deadline and gives up once the body passes the
 * size limit. The HTTP status is not looked at, so an error page is returned like any other body.
 */
#include "component/updater/download.h"

#include <future>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/redact/redact.h"
#include "component/http/http.h"
#include "context/context.h"

namespace drovane::updater {

const Error kResponseTooLarge = Error::Sentinel("response body is larger than the size limit");

namespace {

Task<Result<std::string>> Fetch(constant::TunnelPtr tunnel, std::string url,
                                std::chrono::steady_clock::duration timeout, std::uint64_t limit) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto ctx = Context::WithTimeout(Context::Background(), timeout, ex);
  std::vector<http::Option> options;
  options.push_back(http::WithTunnel(std::move(tunnel)));
  auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, nullptr, std::move(options));
  if (!resp) co_return Fail(resp.error());
  auto& r = **resp;
  auto tooLarge = [&] {
    return Error::Wrap(fmt::format("response body of {} is larger than the size limit of {} bytes", redact::URL(url), limit),
                       {kResponseTooLarge});
  };
  // A negative length is left to the check in the loop, and testing for it first keeps the cast
  // from turning it into a huge number. A declared length over the limit fails before any of the
  // body is read.
  if (r.ContentLength >= 0 && static_cast<std::uint64_t>(r.ContentLength) > limit) {
    (void)r.Body->Close();
    co_return Fail(tooLarge());
  }
  std::string body;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    auto got = co_await r.Body->Read(chunk);
    // Appended before the error is looked at, because a read may return its last bytes together
    // with the end of the body.
    body.append(reinterpret_cast<const char*>(chunk.data()), got.n);
    // A body of exactly limit bytes passes and one byte more fails. The check runs after each
    // chunk, so at most 64 KiB beyond the limit is ever held.
    if (body.size() > limit) {
      (void)r.Body->Close();
      co_return Fail(tooLarge());
    }
    if (got.err) {
      (void)r.Body->Close();
      if (got.err.is(kEOF)) break;
      co_return Fail(got.err);
    }
  }
  co_return body;
}

}  // namespace

Result<std::string> DownloadForBytes(const constant::TunnelPtr& tunnel, const std::string& url,
                                     std::chrono::steady_clock::duration timeout, std::uint64_t limit) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto fut = done->get_future();
  // Never the calling thread's own io_context, which this wait would stall.
  Executor ex = io_pool().next();
  for (std::size_t i = 0; i < io_pool().size(); ++i) {
    const auto* io = ex.target<boost::asio::io_context::executor_type>();
    if (io == nullptr || !io->running_in_this_thread()) break;
    ex = io_pool().next();
  }
  spawn(
      ex,
      [tunnel, url, timeout, limit, done]() -> Task<void> {
        done->set_value(co_await Fetch(tunnel, url, timeout, limit));
      },
      "updater download");
  return fut.get();
}

}  // namespace drovane::updater
