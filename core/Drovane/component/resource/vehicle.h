#pragma once

// The sources of provider content: a local file, and an HTTP(S) download
// kept in a local file.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "constant/rules.h"

namespace drovane::resource {

using constant::provider::ReadResult;
using constant::provider::Vehicle;
using VehiclePtr = std::shared_ptr<Vehicle>;

// The whole file; blocking.
Result<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path);

// Reads the file at its path; kind File.
class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The file's bytes and their MD5, whatever the held hash.
  Task<Result<ReadResult>> Read(Context::Ptr ctx, utils::HashType held) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::File; }
  std::string Url() const override { return ""; }
  Task<Status> Write(std::vector<std::uint8_t> content) override;

 private:
  std::string path_;
};

// Downloads url through the proxy or group named proxy (the rules decide
// when it is empty) and keeps the content at path.
class HTTPVehicle final : public Vehicle {
 public:
  using Header = std::map<std::string, std::vector<std::string>>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, Header header,
              std::chrono::steady_clock::duration timeout, std::int64_t sizeLimit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        sizeLimit_(sizeLimit) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // A GET within the time-out. When the cache file holds an ETag for the
  // URL stored with the held hash, the request is conditional and a 304
  // gives no bytes and the held hash. A 2xx gives the body (at most
  // sizeLimit bytes when that is above 0) and stores its ETag with the
  // body's hash; any other status fails with the status text.
  Task<Result<ReadResult>> Read(Context::Ptr ctx, utils::HashType held) override;
  constant::provider::VehicleType Type() const override { return constant::provider::VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Task<Status> Write(std::vector<std::uint8_t> content) override;

  const Header& RequestHeader() const noexcept { return header_; }
  std::chrono::steady_clock::duration Timeout() const noexcept { return timeout_; }
  std::int64_t SizeLimit() const noexcept { return sizeLimit_; }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  Header header_;
  std::chrono::steady_clock::duration timeout_;
  std::int64_t sizeLimit_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            HTTPVehicle::Header header, std::chrono::steady_clock::duration timeout,
                                            std::int64_t sizeLimit);

}  // namespace drovane::resource
