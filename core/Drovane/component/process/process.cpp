#include "component/process/process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/offload.h"
#include "component/process/sock_diag.h"
#include "constant/metadata.h"

namespace drovane::process {

const Error kErrInvalidNetwork = Error::Sentinel("invalid network");
const Error kErrNotFound = Error::Sentinel("process not found");
const Error kErrPlatformNotSupport = Error::Sentinel("not support on this platform");
const Error kErrInvalidFindProcessMode = Error::Sentinel("invalid find process mode");

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The owner of a socket: its user and the executable of a process holding it.
Result<ProcessInfo> Resolve(const detail::SocketItem& it) {
  auto pid = detail::PidOfSocketInode(it.inode);
  if (!pid) return Fail(pid.error());
  auto path = getExecPathFromPID(*pid);
  if (!path) return Fail(path.error());
  return ProcessInfo{it.uid, std::move(*path)};
}

Result<ProcessInfo> findProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port) {
  int protocol;
  if (network == "tcp") {
    protocol = IPPROTO_TCP;
  } else if (network == "udp") {
    protocol = IPPROTO_UDP;
  } else {
    return Fail(kErrInvalidNetwork);
  }
  // Sources arrive unmapped as a rule, but a mapped or zoned one would
  // otherwise never equal the kernel's plain local address.
  const netip::Addr src = ip.Unmap().WithZone("");
  // Port 0 names no flow, and the kernel would read it as no filter and
  // list every socket: answer before querying.
  if (port == 0 || !src.IsValid()) return Fail(kErrNotFound);

  // An IPv4 flow may belong to an IPv4 socket or to a dual-stack IPv6 one.
  std::vector<detail::SocketItem> items;
  if (src.Is4()) {
    auto v4 = detail::QuerySockets(AF_INET, protocol, port);
    if (!v4) return Fail(v4.error());
    items = std::move(*v4);
  }
  auto v6 = detail::QuerySockets(AF_INET6, protocol, port);
  if (!v6) return Fail(v6.error());
  items.insert(items.end(), v6->begin(), v6->end());

  const auto pick = detail::PickSocket(items, protocol == IPPROTO_UDP, src, port);
  if (pick.exact != nullptr) return Resolve(*pick.exact);
  if (pick.fallback != nullptr) {
    // A fallback whose owner cannot be read counts as none.
    if (auto r = Resolve(*pick.fallback); r && !r->path.empty()) return r;
  }
  return Fail(kErrNotFound);
}

std::mutex g_resolver_mu;
std::shared_ptr<const PackageNameResolver> g_resolver;

// The last element of a slash-separated path, as a path base name.
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace

std::string_view String(FindProcessMode m) noexcept {
  switch (m) {
    case FindProcessMode::Always:
      return "always";
    case FindProcessMode::Off:
      return "off";
    default:
      return "strict";
  }
}

Error Set(FindProcessMode& m, std::string_view text) {
  for (auto v : {FindProcessMode::Strict, FindProcessMode::Always, FindProcessMode::Off}) {
    if (EqualFold(text, String(v))) {
      m = v;
      return {};
    }
  }
  return kErrInvalidFindProcessMode;
}

Result<ProcessInfo> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port) {
  return findProcessName(network, ip, port);
}

Task<Result<ProcessInfo>> FindProcessNameAsync(std::string network, netip::Addr ip, std::uint16_t port) {
  // The job only points at the arguments in this frame, which outlives it:
  // under g++ 12 offload relocates a job that owns strings bitwise (the
  // inline-lambda co_await fault), leaving their short-string pointers stale.
  auto job = [network = &network, ip = &ip, port] { return FindProcessName(*network, *ip, port); };
  co_return co_await offload(job);
}

Result<std::string> getExecPathFromPID(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string out(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return Fail(Error::FromErrno(errno));
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    // Possibly cut: try again with more room.
    if (out.size() >= PATH_MAX) return Fail(Error::FromErrno(ENAMETOOLONG));
    out.resize(out.size() * 2);
  }
}

void SetPackageNameResolver(PackageNameResolver resolver) {
  auto next = resolver ? std::make_shared<const PackageNameResolver>(std::move(resolver)) : nullptr;
  std::lock_guard lock(g_resolver_mu);
  g_resolver = std::move(next);
}

Result<std::string> FindPackageName(const constant::Metadata& m) {
  std::shared_ptr<const PackageNameResolver> r;
  {
    std::lock_guard lock(g_resolver_mu);
    r = g_resolver;
  }
  if (!r) return Fail(kErrPlatformNotSupport);
  return (*r)(m);
}

void FillMetadata(constant::Metadata& m, const ProcessInfo& info) {
  m.Process = Base(info.path);
  m.ProcessPath = info.path;
  m.Uid = info.uid;
  if (auto pkg = FindPackageName(m); pkg) m.Process = std::move(*pkg);
}

}  // namespace drovane::process
