#pragma once

// Loaders that read one country's ranges or one list's domains out of the
// GeoIP and GeoSite data files in the home directory. "standard" decodes
// the whole file; "memconservative" scans the file for the one entry asked
// for and decodes only that entry.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "component/geodata/router/router.h"

namespace drovane::geodata {

using router::Bytes;

// The scan's outcomes other than success.
extern const Error kErrCodeNotFound;               // "code not found"
extern const Error kErrFailedToReadBytes;          // "failed to read bytes"
extern const Error kErrFailedToReadExpectedLenBytes;  // "failed to read expected length of bytes"
extern const Error kErrInvalidGeodataFile;         // "invalid geodata file"
extern const Error kErrInvalidGeodataVarIntLength; // "invalid geodata varint length"

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<router::CIDR>> LoadIPByBytes(Bytes data, std::string_view country) = 0;
  // file is a bare name inside the home directory.
  virtual Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view country) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByBytes(Bytes data, std::string_view list) = 0;
  virtual Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) = 0;
};

// An implementation plus loads from the data files under their current names.
class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  LoaderImplementation& Impl() { return *impl_; }
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view country);
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

using LoaderCreator = std::function<std::unique_ptr<LoaderImplementation>()>;

// A later registration under the same name replaces the first.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator);
// A new implementation instance per call; "unable to locate GeoData loader
// %s" for an unknown name (exact, case-sensitive).
Result<Loader> GetGeoDataLoader(std::string_view name);

// The loader the matchers use; "memc" stands for "memconservative".
void SetLoader(std::string_view name);
std::string LoaderName();

Result<std::string> ReadFile(const std::string& path);
Result<std::string> ReadAsset(std::string_view file);
// The raw encoded bytes of the entry whose code equals code (ignoring
// case), found by scanning the list without decoding it.
Result<std::string> Decode(const std::string& path, std::string_view code);

inline Bytes AsBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace drovane::geodata
