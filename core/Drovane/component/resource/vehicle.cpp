/*
 * Reads and stores provider content for two kinds of source: a local file and an HTTP download
 * that keeps a copy at a path. Both return the bytes with their hash, and both write through one
 * helper that runs the blocking file work offloaded. A download links the hash the caller holds to
 * an ETag in the cache file: a matching record makes the request conditional, a 304 answer hands
 * the held hash back without content, and a full answer stores its new ETag for the next time.
 */
#include "component/resource/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "common/async/offload.h"
#include "common/redact/redact.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path/caller.h"

namespace drovane::resource {

namespace {

// A size hint from fstat never reserves more than this; the vector grows
// with the bytes actually read beyond it.
constexpr std::size_t kMaxReserve = std::size_t{16} << 20;

std::atomic<bool> etagSupport{true};

// Takes path and content by value and moves them into the job, so the job owns what it uses and
// depends on neither the vehicle nor the caller's buffers while it runs elsewhere.
Task<Status> WriteOffloaded(std::string path, std::vector<std::uint8_t> content, unsigned mode) {
  auto job = [path = std::move(path), content = std::move(content), mode]() -> Status {
    // Provider copies belong to the app's user, also in a privileged core.
    constant::AsCaller as;
    // If the switch to the caller's identity fails, nothing is written: going on would create the
    // file under the wrong owner.
    if (auto st = as.status(); !st) return st;
    return constant::provider::WriteContent(path, content, mode);
  };
  co_return co_await offload(std::move(job));
}

}  // namespace

// Relaxed order is enough, as the flag stands alone and publishes no other data.
void SetETagSupport(bool on) noexcept { etagSupport.store(on, std::memory_order_relaxed); }
bool ETagSupport() noexcept { return etagSupport.load(std::memory_order_relaxed); }

// Blocking, so coroutines must call it offloaded. The size from fstat is only a hint; the loop
// reads until read() returns 0, which also covers a file that grows or reports size 0.
Result<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  constant::AsCaller as;
  if (auto st = as.status(); !st) return Fail(st.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may itself change errno. The read error below is
    // saved before close for the same reason.
    const int err = errno;
    return Fail(Error::FromErrno(err, fmt::format("open {}: {}", path, std::strerror(err))));
  }
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), kMaxReserve));
  }
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data came; the read is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, fmt::format("read {}: {}", path, std::strerror(err))));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Task<Result<ReadResult>> FileVehicle::Read(Context::Ptr, utils::HashType) {
  auto job = [path = path_]() -> Result<ReadResult> {
    auto bytes = ReadFileBytes(path);
    if (!bytes) return Fail(bytes.error());
    ReadResult r;
    // The hash is taken before the bytes are moved out; the other way round it would be the hash
    // of an empty vector.
    r.hash = utils::MakeHash(*bytes);
    r.content = std::move(*bytes);
    return r;
  };
  co_return co_await offload(std::move(job));
}

Task<Status> FileVehicle::Write(std::vector<std::uint8_t> content) {
  co_return co_await WriteOffloaded(path_, std::move(content), mode_);
}

Task<Result<ReadResult>> HTTPVehicle::Read(Context::Ptr ctx, utils::HashType held) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto timed = Context::WithTimeout(ctx, timeout_, ex);
  // A copy, so that the If-None-Match added below stays with this request and does not stick to
  // the vehicle.
  auto header = header_;
  bool conditional = false;
  // Read once: a setting changed meanwhile applies from the next download.
  const bool etags = ETagSupport();
  if (etags && held.IsValid()) {
    // The first use opens the cache file, which may wait for its lock.
    auto lookup = [url = url_] { return cachefile::Cache()->GetETagWithHash(url); };
    const cachefile::EtagWithHash record = co_await offload(std::move(lookup));
    // The ETag is sent only if it was stored for the very bytes the caller holds. Otherwise a 304
    // would confirm content the caller does not have.
    if (record.Hash == held && !record.ETag.empty()) {
      header["If-None-Match"] = {record.ETag};
      conditional = true;
    }
  }
  std::vector<http::Option> options;
  options.push_back(http::WithTunnel(tunnel_));
  options.push_back(http::WithSpecialProxy(proxy_));
  auto resp = co_await http::HttpRequest(timed, url_, "GET", std::move(header), nullptr, std::move(options));
  if (!resp) co_return Fail(resp.error());
  auto& r = **resp;
  // The hook sees the response before the status is checked, so it also runs for a 304 and for
  // error answers.
  if (inRead_) inRead_(r);
  // A 304 counts only if this request was conditional. An unasked one falls through to the status
  // check and becomes an error.
  if (conditional && r.StatusCode == 304) {
    (void)r.Body->Close();
    co_return ReadResult{{}, held};
  }
  if (r.StatusCode < 200 || r.StatusCode >= 300) {
    (void)r.Body->Close();
    co_return Fail(Error::New(r.Status));
  }

  const auto limit = static_cast<std::uint64_t>(sizeLimit_ > 0 ? sizeLimit_ : kDefaultSizeLimit);
  // A declared length over the limit is refused before any of the body is read.
  if (r.ContentLength >= 0 && static_cast<std::uint64_t>(r.ContentLength) > limit) {
    (void)r.Body->Close();
    co_return Fail(Errorf("response body of {} is larger than the size limit of {} bytes", redact::URL(url_), limit));
  }
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> chunk(32 * 1024);
  for (;;) {
    // One byte past the limit tells a body of exactly the limit from a longer one.
    const std::uint64_t left = limit + 1 - body.size();
    std::span<std::uint8_t> room(chunk);
    room = room.first(static_cast<std::size_t>(std::min<std::uint64_t>(left, room.size())));
    auto got = co_await r.Body->Read(room);
    // The bytes are taken before the error is looked at, since one read may return the last bytes
    // together with kEOF.
    body.insert(body.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(got.n));
    if (body.size() > limit) {
      (void)r.Body->Close();
      co_return Fail(Errorf("response body of {} is larger than the size limit of {} bytes", redact::URL(url_), limit));
    }
    if (got.err) {
      if (got.err.is(kEOF)) break;
      (void)r.Body->Close();
      co_return Fail(got.err);
    }
  }
  (void)r.Body->Close();

  ReadResult out;
  out.hash = utils::MakeHash(body);
  out.content = std::move(body);
  // Uses the setting read at the start, so one download does not mix two settings. The record
  // pairs the ETag with the hash of this body, which is what the next conditional request
  // compares. Without an ETag nothing is stored.
  if (auto etag = r.Header.Get("ETag"); etags && !etag.empty()) {
    auto store = [url = url_, rec = cachefile::EtagWithHash{out.hash, std::move(etag), {}}] {
      cachefile::Cache()->SetETagWithHash(url, rec);
    };
    co_await offload(std::move(store));
  }
  co_return out;
}

Task<Status> HTTPVehicle::Write(std::vector<std::uint8_t> content) {
  co_return co_await WriteOffloaded(path_, std::move(content), mode_);
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path, unsigned mode) {
  return std::make_shared<FileVehicle>(std::move(path), mode);
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(constant::TunnelPtr tunnel, std::string url, std::string path,
                                            std::string proxy, HTTPVehicle::Header header,
                                            std::chrono::steady_clock::duration timeout, std::int64_t sizeLimit,
                                            unsigned mode) {
  return std::make_shared<HTTPVehicle>(std::move(tunnel), std::move(url), std::move(path), std::move(proxy),
                                       std::move(header), timeout, sizeLimit, mode);
}

}  // namespace drovane::resource
