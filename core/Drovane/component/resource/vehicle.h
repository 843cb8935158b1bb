#pragma once

// The sources of provider content: a local file, and an HTTP(S) download
// kept in a local file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "constant/rules.h"

namespace drovane::http {
struct Response;
}  // namespace drovane::http

namespace drovane::resource {

using constant::provider::ReadResult;
using constant::provider::Vehicle;
using VehiclePtr = std::shared_ptr<Vehicle>;

// The mode of stored content that anyone on the machine may read (rule
// sets); content with credentials in it (proxy lists) is stored 0600.
inline constexpr unsigned kPublicFileMode = 0644;
inline constexpr unsigned kPrivateFileMode = 0600;

// The body cap of a download whose size limit is 0 or less: a larger body
// fails rather than filling memory.
inline constexpr std::int64_t kDefaultSizeLimit = std::int64_t{64} << 20;

// Whether HTTP downloads are conditional on the ETag stored with the held
// content (the general setting etag-support); on until a configuration
// turns it off. Off, no If-None-Match is sent, no ETag is stored and a 304
// is an error like any other status outside 2xx. Thread-safe.
void SetETagSupport(bool on) noexcept;
bool ETagSupport() noexcept;

// The whole file; blocking.
Result<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path);

// Reads the file at its path; kind File.
class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path, unsigned mode = kPublicFileMode) : path_(std::move(path)), mode_(mode) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The file's bytes and their MD5, whatever the held hash.
  Task<Result<ReadResult>> Read(Context::Ptr ctx, utils::HashType held) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::File; }
  std::string Url() const override { return ""; }
  Task<Status> Write(std::vector<std::uint8_t> content) override;

 private:
  std::string path_;
  unsigned mode_;
};

// Downloads url through the engine tunnel, by the proxy or group named
// proxy (the rules decide when it is empty; a null engine dials directly),
// and keeps the content at path.
class HTTPVehicle final : public Vehicle {
 public:
  using Header = std::map<std::string, std::vector<std::string>>;
  // Sees every response before its status is examined, on the reading task.
  using InRead = std::function<void(const http::Response&)>;

  HTTPVehicle(constant::TunnelPtr tunnel, std::string url, std::string path, std::string proxy, Header header,
              std::chrono::steady_clock::duration timeout, std::int64_t sizeLimit, unsigned mode = kPublicFileMode)
      : tunnel_(std::move(tunnel)),
        url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        sizeLimit_(sizeLimit),
        mode_(mode) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // A GET within the time-out. With ETag support on and the cache file
  // holding an ETag for the URL stored with the held hash, the request is
  // conditional and a 304 gives no bytes and the held hash. A 2xx gives the
  // body and (ETag support on) stores its ETag with the body's hash; a body longer than sizeLimit (or than
  // kDefaultSizeLimit when that is 0 or less) fails, since a cut list may
  // still parse and lose entries without a word. Any other status fails
  // with the status text.
  Task<Result<ReadResult>> Read(Context::Ptr ctx, utils::HashType held) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Task<Status> Write(std::vector<std::uint8_t> content) override;

  const Header& RequestHeader() const noexcept { return header_; }
  std::chrono::steady_clock::duration Timeout() const noexcept { return timeout_; }
  std::int64_t SizeLimit() const noexcept { return sizeLimit_; }
  // Set before the first Read.
  void SetInRead(InRead hook) { inRead_ = std::move(hook); }

 private:
  constant::TunnelPtr tunnel_;
  std::string url_;
  std::string path_;
  std::string proxy_;
  Header header_;
  std::chrono::steady_clock::duration timeout_;
  std::int64_t sizeLimit_;
  unsigned mode_;
  InRead inRead_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path, unsigned mode = kPublicFileMode);
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(constant::TunnelPtr tunnel, std::string url, std::string path,
                                            std::string proxy, HTTPVehicle::Header header,
                                            std::chrono::steady_clock::duration timeout, std::int64_t sizeLimit,
                                            unsigned mode = kPublicFileMode);

}  // namespace drovane::resource
