#pragma once

// Automatic redirection: TCP that the device's rules send into the TUN goes
// to a local redirect listener instead, by an nftables table of our own,
// "kalvento_tun_" and the device's routing table number. Made and removed in
// one transaction each; a start replaces the table a crashed run left under
// the same number.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"

namespace drovane::tun {

struct RedirectOptions {
  std::string TunName;
  int TableIndex = 2022;
  std::uint16_t Port = 0;
  // Forwarded TCP is chosen by a route lookup that cannot see the incoming
  // interface or the ports, so the policy rules' exclusions of those are
  // repeated here. Port ranges are inclusive, start at most end.
  std::vector<std::string> ExcludeInterface;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ExcludeSrcPort;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ExcludeDstPort;
};

std::string RedirectTableName(int table_index);

// Interface names that go into a ruleset: 1 to 15 letters, digits and
// "-_.@+", so a name never changes what the ruleset says.
bool SafeRulesetName(std::string_view name);

// The ruleset Install runs; fails for values outside the bounds above.
Result<std::string> RedirectRuleset(const RedirectOptions& options);

Status InstallRedirect(const RedirectOptions& options);
// Removes the table of that number; nothing to remove is no error.
Status RemoveRedirect(int table_index);

// libxtables, through which libnftables reads rules, ends a process whose
// real and effective uids differ at its first use (status 111): the
// environment names its plugin directories. A core started set-uid by the
// launcher calls this while it has one thread: the environment's plugin
// directories are dropped and the one-time initialisation runs under root's
// real uid; later contexts skip it. A no-op when the uids are equal.
Status PrepareForSetUid();

// The table as nftables lists it, empty when there is none; for tests.
Result<std::string> ListRedirect(int table_index);

}  // namespace drovane::tun
