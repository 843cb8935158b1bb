/*
 * Builds an nftables ruleset as text, validating whatever the caller supplies, and hands it to
 * libnftables, which is looked up at run time. Install, remove and list each go through one helper
 * that makes a fresh context per call, so the state they share is the once-loaded function table
 * and the table name derived from the index. Every failure comes back as an error value. In a
 * set-uid process, PrepareForSetUid has to run before any of the others, because the first use of
 * the library is the one that counts.
 */
#include "listener/tun/redirect.h"

#include <dlfcn.h>
#include <nftables/libnftables.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace drovane::tun {

namespace {

// libnftables is opened on first use, not linked: it and the libraries it
// brings (libnftnl, libxtables, libjansson) cost every core about half a
// MiB of resident memory, and only auto-redirect needs them.
constexpr const char* kNftLib = "libnftables.so.1";

// The pointer types come from the header's own declarations, so a signature cannot drift from the
// real one, and decltype alone creates no link dependency. The pointers may be called only while
// error is empty.
struct NftLib {
  decltype(&::nft_ctx_new) nft_ctx_new = nullptr;
  decltype(&::nft_ctx_free) nft_ctx_free = nullptr;
  decltype(&::nft_ctx_buffer_output) nft_ctx_buffer_output = nullptr;
  decltype(&::nft_ctx_buffer_error) nft_ctx_buffer_error = nullptr;
  decltype(&::nft_run_cmd_from_buffer) nft_run_cmd_from_buffer = nullptr;
  decltype(&::nft_ctx_get_error_buffer) nft_ctx_get_error_buffer = nullptr;
  decltype(&::nft_ctx_get_output_buffer) nft_ctx_get_output_buffer = nullptr;
  std::string error;  // why it could not be opened; empty once it is
};

NftLib OpenNft() {
  NftLib n;
  // Stays open for the process's life.
  void* h = ::dlopen(kNftLib, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror may return null, and formatting a null C string would fail.
    const char* e = ::dlerror();
    n.error = fmt::format("cannot load {}: {}", kNftLib, e ? e : "unknown error");
    return n;
  }
  // A missing symbol does not stop the loop of loads, but only the first one is reported. The
  // parameter is a reference, so the reference is stripped to get a pointer type to cast to.
  auto load = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    if (!fn && n.error.empty()) n.error = fmt::format("{} lacks {}", kNftLib, name);
  };
  load(n.nft_ctx_new, "nft_ctx_new");
  load(n.nft_ctx_free, "nft_ctx_free");
  load(n.nft_ctx_buffer_output, "nft_ctx_buffer_output");
  load(n.nft_ctx_buffer_error, "nft_ctx_buffer_error");
  load(n.nft_run_cmd_from_buffer, "nft_run_cmd_from_buffer");
  load(n.nft_ctx_get_error_buffer, "nft_ctx_get_error_buffer");
  load(n.nft_ctx_get_output_buffer, "nft_ctx_get_output_buffer");
  return n;
}

// The static is initialised once, even with several threads calling. A failed load is kept too: it
// is not tried again until the process restarts.
const NftLib& Nft() {
  static const NftLib n = OpenNft();
  return n;
}

// unique_ptr skips its deleter for null, so this runs only for a context the library itself made,
// when the pointer is known to be loaded.
struct NftFree {
  void operator()(nft_ctx* c) const noexcept { Nft().nft_ctx_free(c); }
};

// Runs commands through libnftables; the output of a listing on success.
Result<std::string> run(const std::string& commands) {
  if (!Nft().error.empty()) return Fail(Errorf("nftables: {}", Nft().error));
  std::unique_ptr<nft_ctx, NftFree> ctx(Nft().nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Fail(Error::New("nftables: no context"));
  // Without buffering, libnftables prints to stdout and stderr, and the getters below would have
  // nothing to return.
  if (Nft().nft_ctx_buffer_output(ctx.get()) != 0 || Nft().nft_ctx_buffer_error(ctx.get()) != 0)
    return Fail(Error::New("nftables: no output buffer"));
  if (Nft().nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    // Copied into a string because the buffer belongs to the context, which is freed on return.
    std::string why = Nft().nft_ctx_get_error_buffer(ctx.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Fail(Errorf("nftables: {}", why.empty() ? std::string("command failed") : why));
  }
  return std::string(Nft().nft_ctx_get_output_buffer(ctx.get()));
}

bool validTable(int table_index) { return table_index > 0; }

// Gives the inside of an nft set: {80,80} and {1000,2000} become "80, 1000-2000".
std::string portSet(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ranges) {
  std::string out;
  for (const auto& [a, b] : ranges) {
    if (!out.empty()) out += ", ";
    out += a == b ? fmt::format("{}", a) : fmt::format("{}-{}", a, b);
  }
  return out;
}

}  // namespace

std::string RedirectTableName(int table_index) { return fmt::format("kalvento_tun_{}", table_index); }

// Linux interface names hold at most 15 bytes plus the terminator. Quotes, spaces, braces and
// newlines are refused, since names are pasted into quoted strings.
bool SafeRulesetName(std::string_view n) {
  if (n.empty() || n.size() > 15) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '@' || c == '+';
  });
}

Result<std::string> RedirectRuleset(const RedirectOptions& o) {
  if (!SafeRulesetName(o.TunName)) return Fail(Errorf("auto-redirect: unsupported interface name {:?}", o.TunName));
  if (!validTable(o.TableIndex)) return Fail(Errorf("auto-redirect: invalid table index {}", o.TableIndex));
  if (o.Port == 0) return Fail(Error::New("auto-redirect: no redirect port"));
  std::string skip;
  // nft rejects an empty set, so a rule is written only when there is something to list.
  if (!o.ExcludeInterface.empty()) {
    std::string names;
    for (const auto& n : o.ExcludeInterface) {
      if (!SafeRulesetName(n)) return Fail(Errorf("auto-redirect: unsupported interface name {:?}", n));
      names += (names.empty() ? "\"" : ", \"") + n + "\"";
    }
    // In a base chain, return falls to the chain's accept policy, so matching traffic never
    // reaches the redirect rule placed after these lines. They go into prerouting only.
    skip += fmt::format("    iifname {{ {} }} return\n", names);
  }
  for (const auto* ports : {&o.ExcludeSrcPort, &o.ExcludeDstPort}) {
    for (const auto& [a, b] : *ports)
      if (a > b) return Fail(Errorf("auto-redirect: invalid port range {}-{}", a, b));
    if (!ports->empty())
      skip += fmt::format("    tcp {} {{ {} }} return\n", ports == &o.ExcludeSrcPort ? "sport" : "dport", portSet(*ports));
  }
  const auto table = RedirectTableName(o.TableIndex);
  // The add before the delete makes the delete succeed when there is no
  // stale table; the three run as one transaction.
  return fmt::format(R"(add table inet {0}
delete table inet {0}
table inet {0} {{
  chain prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
{3}    meta l4proto tcp fib daddr oifname "{1}" redirect to :{2}
  }}
  chain output {{
    type nat hook output priority -100; policy accept;
    meta l4proto tcp oifname "{1}" redirect to :{2}
  }}
}}
)",
                     table, o.TunName, o.Port, skip);
}

Status InstallRedirect(const RedirectOptions& o) {
  auto ruleset = RedirectRuleset(o);
  if (!ruleset) return Fail(ruleset.error());
  if (auto r = run(*ruleset); !r) return Fail(r.error());
  return {};
}

Status RemoveRedirect(int table_index) {
  if (!validTable(table_index)) return Fail(Errorf("auto-redirect: invalid table index {}", table_index));
  const auto table = RedirectTableName(table_index);
  // The add makes the delete valid even when the table does not exist.
  if (auto r = run(fmt::format("add table inet {0}\ndelete table inet {0}\n", table)); !r) return Fail(r.error());
  return {};
}

Status PrepareForSetUid() {
  const uid_t real = ::getuid();
  if (real == ::geteuid()) return {};
  // Cleared before the library is opened below, which would otherwise see them.
  for (const char* name : {"XTABLES_LIBDIR", "IPTABLES_LIB_DIR", "IP6TABLES_LIB_DIR"}) ::unsetenv(name);
  // An id of -1 is left as it is, so only the real uid changes; the effective uid stays and allows
  // the switch back.
  if (::setresuid(0, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0)
    return Fail(Error::FromErrno(errno, "nftables: cannot take root's real uid"));
  // Opened here, with root's real uid, as each later use runs. Without the
  // library, auto-redirect reports why when it is asked for.
  if (Nft().error.empty()) {
    // Made and freed at once: creating it is the point, and a null result is not treated as an
    // error.
    std::unique_ptr<nft_ctx, NftFree> ctx(Nft().nft_ctx_new(NFT_CTX_DEFAULT));
  }
  // The caller's uid back: it decides what the app's paths may reach.
  if (::setresuid(real, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0 || ::getuid() != real)
    return Fail(Error::FromErrno(errno, "nftables: cannot give the real uid back"));
  return {};
}

// Looks through the table names first, because listing a table that does not exist is an error
// rather than an empty result.
Result<std::string> ListRedirect(int table_index) {
  if (!validTable(table_index)) return Fail(Errorf("auto-redirect: invalid table index {}", table_index));
  auto tables = run("list tables inet\n");
  if (!tables) return Fail(tables.error());
  const auto table = RedirectTableName(table_index);
  // The newline ends the name, so index 20 does not match "kalvento_tun_2022".
  if (tables->find("table inet " + table + "\n") == std::string::npos) return std::string();
  return run(fmt::format("list table inet {}\n", table));
}

}  // namespace drovane::tun
