/*
 * Reads and writes the daemon's manifest as JSON and tests whether this machine can create a TUN
 * device. Parsing is all or nothing: one bad field discards the whole manifest. The probe shares
 * no state with the manifest code and reports each failing stage by its own code.
 */
#include "service_identity.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kalvento {

namespace {

// A missing key, a non-string value and a malformed digest all give nullopt, so callers cannot
// tell them apart.
std::optional<std::string> Digest64(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string() || !macos::IsLowerHex(it->get_ref<const std::string&>(), 64))
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<KalventoServiceIdentity::Manifest> KalventoServiceIdentity::parseManifest(std::string_view text) {
  if (text.size() > macos::kIdentityRecordLimit) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, tested next.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Manifest m;
  auto service = Digest64(doc, "service");
  const auto clients = doc.find("clients");
  if (!service || clients == doc.end() || !clients->is_array() || clients->empty()) return std::nullopt;
  m.service = std::move(*service);
  for (const auto& c : *clients) {
    if (!c.is_object()) return std::nullopt;
    auto exe = Digest64(c, "executable");
    auto lib = Digest64(c, "library");
    if (!exe || !lib) return std::nullopt;
    m.clients.push_back({std::move(*exe), std::move(*lib)});
  }
  return m;
}

// Does no validation: a manifest without clients is written with "clients":[], which parseManifest
// refuses.
std::string KalventoServiceIdentity::manifestText(const Manifest& m) {
  nlohmann::ordered_json doc;
  doc["service"] = m.service;
  doc["clients"] = nlohmann::ordered_json::array();
  for (const auto& c : m.clients) doc["clients"].push_back({{"executable", c.executable}, {"library", c.library}});
  return doc.dump();
}

std::pair<bool, std::string> KalventoTunProbe::run() {
  if (::geteuid() != 0) return {false, "ROOT_REQUIRED"};
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // No device node or no driver behind it: nothing to open a TUN through.
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO) return {false, "TUN_CONTROL_FAILED"};
    return {false, "TUN_SOCKET_FAILED"};
  }
  ifreq ifr{};
  // The kernel replaces %d with a free number and writes the result back into ifr, for example
  // kvtun0, so existing devices are not reused.
  std::strncpy(ifr.ifr_name, "kvtun%d", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::pair<bool, std::string> out;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    out = {false, "TUN_OPEN_FAILED"};
  } else {
    // The copy is bounded by IFNAMSIZ, so it needs no terminator in the field.
    const std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    if (name.empty())
      out = {false, "TUN_NAME_FAILED"};
    else if (!name.starts_with("kvtun"))
      out = {false, "TUN_IDENTITY_FAILED"};
    else
      out = {true, name};
  }
  // Not persistent: the device goes with the descriptor.
  ::close(fd);
  return out;
}

}  // namespace kalvento
