#include "testing/geodata/fixtures.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/peer.h"

namespace kalvento::testing::geodata {

namespace {

std::string quoteText(const std::string& s) {
  std::string out = "\"";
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

std::string tempPath(const std::string& suffix) {
  const char* dir = std::getenv("TMPDIR");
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ProtoEncode(const std::string& message_type, const std::string& text) {
  const std::string in = tempPath(".txt"), out = tempPath(".bin");
  WriteFile(in, text);
  const std::string cmd = "protoc --proto_path=" KALVENTO_GEODATA_FIXTURE_DIR
                          " --encode=vantor.component.geodata.router." +
                          message_type + " geodata.proto < " + in + " > " + out;
  const RunResult r = Run({"/bin/sh", "-c", cmd});
  std::string bytes = ReadFile(out);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  if (!r.ok()) throw std::runtime_error("protoc failed: " + r.output);
  return bytes;
}

std::string GeoSiteListText(const std::vector<SiteList>& lists) {
  std::string t;
  for (const auto& l : lists) {
    t += "entry {\n  country_code: " + quoteText(l.code) + "\n";
    for (const auto& d : l.domains) {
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
  const std::string in = tempPath(".json");
  WriteFile(in, json_description);
  const RunResult r = Run({"perl", KALVENTO_GEODATA_FIXTURE_DIR "/write_mmdb.pl", in, path});
  ::unlink(in.c_str());
  if (!r.ok()) throw std::runtime_error("write_mmdb.pl failed: " + r.output);
}

TempDir::TempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string t = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/kalvento-geohome-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string FixtureToolsMissing() {
  if (!HaveProgram("protoc")) return "protoc is not installed";
  if (!Run({"perl", "-MMaxMind::DB::Writer::Tree", "-e", "1"}).ok()) return "libmaxmind-db-writer-perl is not installed";
  return {};
}

}  // namespace kalvento::testing::geodata
