#pragma once

// Geodata fixture files made by the tests themselves: GeoIP and GeoSite
// data files through `protoc --encode` with testing/geodata/geodata.proto,
// MaxMind DB files through write_mmdb.pl (libmaxmind-db-writer-perl).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kalvento::testing::geodata {

// Encodes a message given in protobuf text format; throws
// std::runtime_error with protoc's output when it fails.
std::string ProtoEncode(const std::string& message_type, const std::string& text);

struct SiteDomain {
  std::string type;  // "Plain", "Regex", "Domain", "Full" or a number
  std::string value;
  std::vector<std::string> attrs = {};
};
struct SiteList {
  std::string code;
  std::vector<SiteDomain> domains;
};
struct IpList {
  std::string code;
  std::vector<std::string> cidrs;  // "1.2.3.0/24", "2001:db8::/32"
};

std::string GeoSiteListText(const std::vector<SiteList>& lists);
std::string GeoIPListText(const std::vector<IpList>& lists);
std::string EncodeGeoSiteList(const std::vector<SiteList>& lists);
std::string EncodeGeoIPList(const std::vector<IpList>& lists);

// Writes a MaxMind DB from a JSON description (see write_mmdb.pl); throws
// std::runtime_error when the writer fails.
void WriteMmdb(const std::string& path, const std::string& json_description);

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// A fresh directory, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Empty when protoc and the MaxMind DB writer are there, else the reason.
std::string FixtureToolsMissing();

}  // namespace kalvento::testing::geodata
