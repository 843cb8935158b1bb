/*
 * Builds fixture files by turning the tests' lists into protobuf text and running protoc on it, or
 * by handing a JSON description to a Perl script. Both ways first look for a stored result under a
 * key hashed from the tool's definition and its input, and store the output only after the tool
 * succeeded. Failures of the tools are thrown as std::runtime_error, while failures to store a
 * result are ignored.
 */
#include "testing/geodata/fixtures.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "testing/peer.h"

namespace kalvento::testing::geodata {

namespace {

// Makes a string literal for protobuf text format. Escapes always have three octal digits, so a
// digit that follows is not taken into them: byte 1 followed by the character 2 gives \0012.
std::string quoteText(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, or bytes from 0x80 up could be negative and print as long octal numbers.
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "1.2.3.0/24" as text-format bytes and the prefix length.
std::pair<std::string, std::string> cidrText(const std::string& cidr) {
  const auto slash = cidr.find('/');
  const std::string addr = cidr.substr(0, slash);
  const std::string bits = slash == std::string::npos ? "32" : cidr.substr(slash + 1);
  std::string raw;
  if (addr.find(':') == std::string::npos) {
    std::istringstream in(addr);
    std::string part;
    while (std::getline(in, part, '.')) raw.push_back(static_cast<char>(std::stoi(part)));
  } else {
    unsigned char b[16];
    if (::inet_pton(AF_INET6, addr.c_str(), b) != 1) throw std::runtime_error("bad address " + addr);
    raw.assign(reinterpret_cast<char*>(b), 16);
  }
  return {quoteText(raw), bits};
}

// The writers are slow to start (the MaxMind one loads a large Perl object
// system), and every test case runs in its own process: outputs are kept in
// the build tree, keyed by the tool's inputs, and made again only when those
// change.
std::string cacheKey(const std::string& tool, const std::string& input) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::string* part : {&tool, &input}) {
    for (const unsigned char c : *part) h = (h ^ c) * 1099511628211ull;
    // Marks the end of a part, so that "ab" with "c" and "a" with "bc" are hashed as different
    // byte sequences.
    h = (h ^ 0xff) * 1099511628211ull;
  }
  // Sixteen hex digits and the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(KALVENTO_GEODATA_CACHE_DIR) + "/" + buf;
}

// Only a file that cannot be opened is a miss. An empty one is a hit, as a message without entries
// encodes to no bytes.
std::optional<std::string> cached(const std::string& key) {
  std::ifstream in(key, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written beside and renamed into place: tests running side by side never
// read half a file.
void keep(const std::string& key, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(KALVENTO_GEODATA_CACHE_DIR, ec);
  // The process id keeps two tests that make the same entry from writing into one file; the later
  // rename replaces the earlier result.
  const std::string part = key + "." + std::to_string(::getpid());
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return;
  }
  std::filesystem::rename(part, key, ec);
  // A lost entry only means that the tool runs again next time, so nothing is thrown.
  if (ec) std::filesystem::remove(part, ec);
}

// mkstemp serves to pick an unused name. Its file is removed again, and the caller creates and
// later unlinks the one with the suffix.
std::string tempPath(const std::string& suffix) {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkstemp replaces the XXXXXX in place, hence the writable
  // string.
  std::string t = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/kalvento-geo-XXXXXX";
  const int fd = ::mkstemp(t.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  ::unlink(t.c_str());
  return t + suffix;
}

}  // namespace

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write " + path);
}

// A file that cannot be opened gives an empty string, not an exception, so callers judge success
// by the tool's result.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ProtoEncode(const std::string& message_type, const std::string& text) {
  // The schema's text is part of the key, so an edit to geodata.proto makes new entries.
  const std::string key =
      cacheKey("protoc " + message_type + "\n" + ReadFile(KALVENTO_GEODATA_FIXTURE_DIR "/geodata.proto"), text);
  if (auto hit = cached(key)) return *hit;
  const std::string in = tempPath(".txt"), out = tempPath(".bin");
  WriteFile(in, text);
  // protoc encodes from stdin to stdout, so a shell does the redirecting, and the binary output
  // stays out of r.output.
  const std::string cmd = "protoc --proto_path=" KALVENTO_GEODATA_FIXTURE_DIR
                          " --encode=vantor.component.geodata.router." +
                          message_type + " geodata.proto < " + in + " > " + out;
  const RunResult r = Run({"/bin/sh", "-c", cmd});
  std::string bytes = ReadFile(out);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  // Tested after the unlinks, so a failed run leaves no temporary files behind.
  if (!r.ok()) throw std::runtime_error("protoc failed: " + r.output);
  keep(key, bytes);
  return bytes;
}

std::string GeoSiteListText(const std::vector<SiteList>& lists) {
  std::string t;
  for (const auto& l : lists) {
    t += "entry {\n  country_code: " + quoteText(l.code) + "\n";
    for (const auto& d : l.domains) {
      // The type is not quoted, as it is an enum name or number. A Full domain a.com with the
      // attribute ads gives: domain { type: Full value: "a.com" attribute { key: "ads" bool_value:
      // true } }
      t += "  domain { type: " + d.type + " value: " + quoteText(d.value);
      for (const auto& a : d.attrs) t += " attribute { key: " + quoteText(a) + " bool_value: true }";
      t += " }\n";
    }
    t += "}\n";
  }
  return t;
}

std::string GeoIPListText(const std::vector<IpList>& lists) {
  std::string t;
  for (const auto& l : lists) {
    t += "entry {\n  country_code: " + quoteText(l.code) + "\n";
    for (const auto& c : l.cidrs) {
      // Throws for an address it cannot parse, before protoc is started.
      const auto [ip, bits] = cidrText(c);
      t += "  cidr { ip: " + ip + " prefix: " + bits + " }\n";
    }
    t += "}\n";
  }
  return t;
}

std::string EncodeGeoSiteList(const std::vector<SiteList>& lists) {
  return ProtoEncode("GeoSiteList", GeoSiteListText(lists));
}

std::string EncodeGeoIPList(const std::vector<IpList>& lists) {
  return ProtoEncode("GeoIPList", GeoIPListText(lists));
}

void WriteMmdb(const std::string& path, const std::string& json_description) {
  const std::string key =
      cacheKey("write_mmdb\n" + ReadFile(KALVENTO_GEODATA_FIXTURE_DIR "/write_mmdb.pl"), json_description);
  // On a hit the stored bytes are copied to path and Perl is not started.
  if (auto hit = cached(key)) return WriteFile(path, *hit);
  const std::string in = tempPath(".json");
  WriteFile(in, json_description);
  const RunResult r = Run({"perl", KALVENTO_GEODATA_FIXTURE_DIR "/write_mmdb.pl", in, path});
  ::unlink(in.c_str());
  if (!r.ok()) throw std::runtime_error("write_mmdb.pl failed: " + r.output);
  // The script wrote straight to path, so the bytes are read back from there to be stored.
  keep(key, ReadFile(path));
}

TempDir::TempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string t = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/kalvento-geohome-XXXXXX";
  // When this throws, the destructor does not run, and there is no directory to remove.
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = t;
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw on file system errors, which would end the
  // program in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string FixtureToolsMissing() {
  if (!HaveProgram("protoc")) return "protoc is not installed";
  // Looks for the module without loading it (loading takes most of a second).
  if (!Run({"perl", "-e", "for (@INC) { exit 0 if -f \"$_/MaxMind/DB/Writer/Tree.pm\" } exit 1"}).ok())
    return "libmaxmind-db-writer-perl is not installed";
  return {};
}

}  // namespace kalvento::testing::geodata
