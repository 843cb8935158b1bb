/*
 * Opens a TUN descriptor, brings the interface up over rtnetlink, and steers traffic into it with
 * a routing table and policy rules of its own. A request is built in the buffer of an Rtnl object
 * by Begin, filled by a helper and sent by Run; dumps come back through a callback into RuleSpec
 * or DumpedRoute values. RuleSpec describes a rule both when it is added and when it is dumped for
 * deletion, so clean-up can repeat a rule's selectors. Open claims table and rule numbers first,
 * clears what sits under them, then installs; Close undoes this in reverse. The claims list,
 * guarded by one mutex, is state shared by the process's devices.
 */
#include "listener/tun/device.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace drovane::tun {

namespace {

// One rtnetlink socket for a short exchange on the calling thread.
class Rtnl {
 public:
  // A failed open or bind leaves nl_ null instead of throwing; callers either ask ok() or let Run
  // report the failure.
  Rtnl() {
    nl_ = mnl_socket_open(NETLINK_ROUTE);
    if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
    if (nl_) port_ = mnl_socket_get_portid(nl_);
    // The clock only seeds the counter. Begin increments it per request, and Run uses the number
    // to match replies to their request.
    seq_ = static_cast<unsigned>(std::time(nullptr));
  }
  ~Rtnl() {
    if (nl_) mnl_socket_close(nl_);
  }
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;
  bool ok() const noexcept { return nl_ != nullptr; }

  // The message lives in buf_, which the next Begin reuses, so each request has to be completed
  // and run before another is begun. The returned pointer is valid only until then.
  nlmsghdr* Begin(std::uint16_t type, std::uint16_t flags) {
    nlmsghdr* h = mnl_nlmsg_put_header(buf_);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | flags;
    h->nlmsg_seq = ++seq_;
    return h;
  }

  // Sends the message and reads until its acknowledgement or the end of a
  // dump; each data message goes to cb.
  Status Run(nlmsghdr* h, const std::function<void(const nlmsghdr*)>& cb = {}) {
    if (!nl_) return Fail(Error::FromErrno(errno, "netlink socket"));
    // NLM_F_REPLACE and NLM_F_EXCL share bits with NLM_F_DUMP: a request
    // is told from a dump by its type.
    const bool dump = h->nlmsg_type == RTM_GETRULE || h->nlmsg_type == RTM_GETROUTE || h->nlmsg_type == RTM_GETLINK;
    // The kernel answers a successful change only when an acknowledgement is asked for; without
    // this flag the receive loop below would block. A dump ends with its own done message and
    // needs no flag.
    if (!dump) h->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(nl_, h, h->nlmsg_len) < 0) return Fail(Error::FromErrno(errno, "netlink send"));
    const unsigned seq = h->nlmsg_seq;
    // The kernel packs many dump entries into one datagram, and one that does not fit the buffer
    // is an error in libmnl, hence the generous size.
    std::vector<char> rx(65536);
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, rx.data(), rx.size());
      if (n < 0) return Fail(Error::FromErrno(errno, "netlink receive"));
      State st{&cb, 0};
      // Walks every message in the datagram, checking sequence number and port. The result is stop
      // at an acknowledgement or the end of a dump, and error with errno set when the kernel
      // refused the request; otherwise more datagrams follow and the loop reads again.
      const int rc = mnl_cb_run(rx.data(), static_cast<std::size_t>(n), seq, port_, &dataCb, &st);
      // Carries the kernel's own errno, which removeAutoRoute relies on to recognise ESRCH.
      if (rc == MNL_CB_ERROR) return Fail(Error::FromErrno(errno));
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  struct State {
    const std::function<void(const nlmsghdr*)>* cb;
    int unused;
  };
  static int dataCb(const nlmsghdr* h, void* data) {
    auto* st = static_cast<State*>(data);
    // Plain requests pass no callback, and calling an empty std::function would throw.
    if (*st->cb) (*st->cb)(h);
    return MNL_CB_OK;
  }

  mnl_socket* nl_ = nullptr;
  unsigned port_ = 0;
  unsigned seq_ = 0;
  // Aligned because the header and the structures after it are written through typed pointers into
  // this array.
  alignas(nlmsghdr) char buf_[8192]{};
};

// mnl_attr_for_each, without its C-only conversions.
template <typename F>
void forEachAttr(const nlmsghdr* m, std::size_t offset, F&& f) {
  // The offset is the size of the family header (rtmsg, fib_rule_hdr) that stands between the
  // netlink header and the first attribute.
  const auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  // The bytes left are recomputed at each step, so the walk ends at the tail or at an attribute
  // that claims more than remains.
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

int familyOf(const netip::Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// The attribute length, 4 or 16, has to agree with the family set in the message header; callers
// derive both from the same address.
void putAddr(nlmsghdr* h, std::uint16_t type, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    mnl_attr_put(h, type, 4, b.data());
  } else {
    const auto b = a.As16();
    mnl_attr_put(h, type, 16, b.data());
  }
}

// Changes an existing link, found by index. ifi_change limits the flag update to IFF_UP, so the
// interface's other flags keep their values.
Status setLink(Rtnl& nl, int index, std::uint32_t mtu) {
  auto* h = nl.Begin(RTM_NEWLINK, 0);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  mnl_attr_put_u32(h, IFLA_MTU, mtu);
  return nl.Run(h);
}

Status addAddress(Rtnl& nl, int index, const netip::Prefix& p) {
  auto* h = nl.Begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<std::uint8_t>(familyOf(p.Addr()));
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(p.Bits());
  // Skips duplicate address detection, which would otherwise keep an IPv6 address tentative and
  // unusable for a while after it is added.
  ifa->ifa_flags = p.Addr().Is6() ? IFA_F_NODAD : 0;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(index);
  // The address goes in unmasked, since its host bits are the interface's own address. Giving the
  // same value as local and peer address means there is no separate peer.
  putAddr(h, IFA_LOCAL, p.Addr());
  putAddr(h, IFA_ADDRESS, p.Addr());
  return nl.Run(h);
}

// Adds or deletes one route without a gateway. Adding replaces an equal route instead of failing;
// deleting describes the route with the same fields.
Status route(Rtnl& nl, bool add, int table, int index, const netip::Prefix& p) {
  auto* h = nl.Begin(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? (NLM_F_CREATE | NLM_F_REPLACE) : 0);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = static_cast<std::uint8_t>(familyOf(p.Addr()));
  rt->rtm_dst_len = static_cast<std::uint8_t>(p.Bits());
  // The header's table field is a single byte, too small for a number such as 2022, so the real
  // number travels in RTA_TABLE.
  rt->rtm_table = RT_TABLE_UNSPEC;
  rt->rtm_protocol = RTPROT_BOOT;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(h, RTA_TABLE, static_cast<std::uint32_t>(table));
  if (p.Bits() > 0) putAddr(h, RTA_DST, p.Masked().Addr());
  // Index 0, used by the clean-up, leaves the interface out, so the route is deleted whichever
  // interface it points to.
  if (index > 0) mnl_attr_put_u32(h, RTA_OIF, static_cast<std::uint32_t>(index));
  return nl.Run(h);
}

using Range32 = std::pair<std::uint32_t, std::uint32_t>;
using Range16 = std::pair<std::uint16_t, std::uint16_t>;

struct RuleSpec {
  int family = AF_INET;
  int priority = 0;
  int table = 0;
  // Unset is -1 because 0 is a meaningful value: it suppresses default routes.
  int suppress_prefixlen = -1;
  netip::Prefix to;
  // 0 means no mark selector, so neither the mark nor the mask is sent.
  std::uint32_t mark = 0;
  std::uint32_t mask = 0xffffffffu;
  // Selectors beyond the destination and mark; unset ones match anything.
  std::optional<Range32> uid;
  std::string iif, oif;
  std::optional<Range16> sport, dport;
  // FR_ACT_UNREACHABLE refuses instead of looking up a table.
  int action = FR_ACT_TO_TBL;
};

// A rule that selects by one field.
template <typename M, typename V>
RuleSpec ruleWith(M RuleSpec::*member, const V& value) {
  // Member and value types are deduced apart, which lets a plain range be assigned to an optional
  // field.
  RuleSpec r;
  r.*member = value;
  return r;
}

// Has to describe the same rule that installAutoRoute builds for OutputMark (same priority, main
// table, full mask), because SetOutputMark deletes that rule through this description.
RuleSpec markRule(int family, int priority, std::uint32_t mark) {
  RuleSpec r = ruleWith(&RuleSpec::mark, mark);
  r.family = family;
  r.priority = priority;
  r.table = RT_TABLE_MAIN;
  return r;
}

void putPorts(nlmsghdr* h, std::uint16_t type, const Range16& r) {
  const fib_rule_port_range pr{r.first, r.second};
  mnl_attr_put(h, type, sizeof pr, &pr);
}

// Adds or deletes one rule. With NLM_F_EXCL a duplicate fails with an error instead of going
// unnoticed; on deletion the attributes serve as the match, so fields left out do not narrow it.
Status rule(Rtnl& nl, bool add, const RuleSpec& r) {
  auto* h = nl.Begin(add ? RTM_NEWRULE : RTM_DELRULE, add ? (NLM_F_CREATE | NLM_F_EXCL) : 0);
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  fr->family = static_cast<std::uint8_t>(r.family);
  fr->action = static_cast<std::uint8_t>(r.action);
  fr->table = RT_TABLE_UNSPEC;
  mnl_attr_put_u32(h, FRA_PRIORITY, static_cast<std::uint32_t>(r.priority));
  // Only a lookup needs a table; an unreachable rule is sent without one.
  if (r.action == FR_ACT_TO_TBL) mnl_attr_put_u32(h, FRA_TABLE, static_cast<std::uint32_t>(r.table));
  if (r.suppress_prefixlen >= 0) mnl_attr_put_u32(h, FRA_SUPPRESS_PREFIXLEN, static_cast<std::uint32_t>(r.suppress_prefixlen));
  if (r.mark != 0) {
    mnl_attr_put_u32(h, FRA_FWMARK, r.mark);
    mnl_attr_put_u32(h, FRA_FWMASK, r.mask);
  }
  if (r.to.IsValid()) {
    // The prefix length goes in the header and the address in an attribute; both are needed for
    // the selector.
    fr->dst_len = static_cast<std::uint8_t>(r.to.Bits());
    putAddr(h, FRA_DST, r.to.Masked().Addr());
  }
  if (r.uid) {
    const fib_rule_uid_range ur{r.uid->first, r.uid->second};
    mnl_attr_put(h, FRA_UID_RANGE, sizeof ur, &ur);
  }
  if (!r.iif.empty()) mnl_attr_put_strz(h, FRA_IIFNAME, r.iif.c_str());
  if (!r.oif.empty()) mnl_attr_put_strz(h, FRA_OIFNAME, r.oif.c_str());
  if (r.sport) putPorts(h, FRA_SPORT_RANGE, *r.sport);
  if (r.dport) putPorts(h, FRA_DPORT_RANGE, *r.dport);
  return nl.Run(h);
}

// Reads the rules of both families in the order the kernel reports them. A failure in either
// family discards the whole result, so callers do not act on a partial list.
Result<std::vector<RuleSpec>> dumpRules(Rtnl& nl) {
  std::vector<RuleSpec> out;
  for (int family : {AF_INET, AF_INET6}) {
    auto* h = nl.Begin(RTM_GETRULE, NLM_F_DUMP);
    auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    fr->family = static_cast<std::uint8_t>(family);
    auto st = nl.Run(h, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWRULE) return;
      const auto* f = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(m));
      RuleSpec d;
      d.family = f->family;
      // A starting value from the one-byte header field; FRA_TABLE overrides it when present,
      // which matters for numbers above 255.
      d.table = f->table;
      d.action = f->action;
      forEachAttr(m, sizeof(fib_rule_hdr), [&](const nlattr* a) {
        const auto len = mnl_attr_get_payload_len(a);
        const void* p = mnl_attr_get_payload(a);
        switch (mnl_attr_get_type(a)) {
          case FRA_PRIORITY: d.priority = static_cast<int>(mnl_attr_get_u32(a)); break;
          case FRA_TABLE: d.table = static_cast<int>(mnl_attr_get_u32(a)); break;
          case FRA_FWMARK: d.mark = mnl_attr_get_u32(a); break;
          case FRA_FWMASK: d.mask = mnl_attr_get_u32(a); break;
          // A reported 0xffffffff turns into -1 here, the value that rule() treats as unset.
          case FRA_SUPPRESS_PREFIXLEN: d.suppress_prefixlen = static_cast<int>(mnl_attr_get_u32(a)); break;
          case FRA_IIFNAME: d.iif = mnl_attr_get_str(a); break;
          case FRA_OIFNAME: d.oif = mnl_attr_get_str(a); break;
          case FRA_UID_RANGE:
            // A payload of another size is ignored rather than copied, which leaves the selector
            // unset.
            if (len == sizeof(fib_rule_uid_range)) {
              fib_rule_uid_range ur;
              std::memcpy(&ur, p, sizeof ur);
              // The kernel reports "every user" on rules made without one.
              if (ur.start != 0 || ur.end != 0xffffffffu) d.uid = Range32{ur.start, ur.end};
            }
            break;
          case FRA_SPORT_RANGE:
          case FRA_DPORT_RANGE:
            if (len == sizeof(fib_rule_port_range)) {
              fib_rule_port_range pr;
              std::memcpy(&pr, p, sizeof pr);
              (mnl_attr_get_type(a) == FRA_SPORT_RANGE ? d.sport : d.dport) = Range16{pr.start, pr.end};
            }
            break;
          case FRA_DST:
            // The payload length tells the family of the address: 4 bytes for IPv4, 16 for IPv6.
            // The prefix length comes from the header.
            if (len == 4 || len == 16) {
              std::array<std::uint8_t, 16> b{};
              std::memcpy(b.data(), p, len);
              const auto addr = len == 4 ? netip::Addr::From4({b[0], b[1], b[2], b[3]}) : netip::Addr::From16(b);
              d.to = netip::Prefix(addr, f->dst_len);
            }
            break;
          default: break;
        }
      });
      out.push_back(std::move(d));
    });
    if (!st) return Fail(st.error());
  }
  return out;
}

struct DumpedRoute {
  int family = 0, table = 0, oif = 0, dst_len = 0;
  std::array<std::uint8_t, 16> dst{};
};

Result<std::vector<DumpedRoute>> dumpRoutes(Rtnl& nl, int table) {
  std::vector<DumpedRoute> out;
  for (int family : {AF_INET, AF_INET6}) {
    auto* h = nl.Begin(RTM_GETROUTE, NLM_F_DUMP);
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rt->rtm_family = static_cast<std::uint8_t>(family);
    auto st = nl.Run(h, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWROUTE) return;
      const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      DumpedRoute d;
      d.family = r->rtm_family;
      d.table = r->rtm_table;
      d.dst_len = r->rtm_dst_len;
      forEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case RTA_TABLE: d.table = static_cast<int>(mnl_attr_get_u32(a)); break;
          case RTA_OIF: d.oif = static_cast<int>(mnl_attr_get_u32(a)); break;
          case RTA_DST:
            // The copy is bounded by the array's 16 bytes; an IPv4 address fills just the first
            // four.
            std::memcpy(d.dst.data(), mnl_attr_get_payload(a), std::min<std::size_t>(16, mnl_attr_get_payload_len(a)));
            break;
          default: break;
        }
      });
      // The request names no table, so routes of other tables arrive too and are dropped here,
      // after the attributes have given the full table number.
      if (d.table == table) out.push_back(d);
    });
    if (!st) return Fail(st.error());
  }
  return out;
}

netip::Prefix dumpedPrefix(const DumpedRoute& r) {
  if (r.family == AF_INET) return netip::Prefix(netip::Addr::From4({r.dst[0], r.dst[1], r.dst[2], r.dst[3]}), r.dst_len);
  return netip::Prefix(netip::Addr::From16(r.dst), r.dst_len);
}

// Deletes by number alone: with priority 9000, the rules at 9000 and 9001 go, whoever added them,
// and then the routes of the table. Rules go first so that traffic stops being sent to the table
// before it empties. A failed deletion does not stop the others; the last error is returned.
Status removeAutoRoute(Rtnl& nl, int table, int priority) {
  auto rules = dumpRules(nl);
  if (!rules) return Fail(rules.error());
  Error last;
  for (const auto& r : *rules) {
    if (r.priority != priority && r.priority != priority + 1) continue;
    // Deleted by every selector it has, so each request removes its own rule.
    if (auto st = rule(nl, false, r); !st) last = st.error();
  }
  auto routes = dumpRoutes(nl, table);
  if (!routes) return Fail(routes.error());
  // ESRCH means the route is already gone, which is the result wanted, so it does not count as a
  // failure.
  for (const auto& r : *routes)
    if (auto st = route(nl, false, table, 0, dumpedPrefix(r)); !st && !st.error().is_errno(ESRCH)) last = st.error();
  if (last) return Fail(last);
  return {};
}

// For each family, fills the device's table, then adds the rules that keep traffic on the main
// table at RuleIndex, then those that select the device's table at RuleIndex + 1. The kernel tries
// lower numbers first, so exclusions win over selection. It returns at the first error without
// undoing anything; the caller has to run removeAutoRoute.
Status installAutoRoute(Rtnl& nl, const DeviceOptions& o, int index) {
  struct Family {
    int af;
    bool on;
    const std::vector<netip::Prefix>* routes;
    const std::vector<netip::Prefix>* excludes;
    netip::Prefix all;
  };
  const Family families[] = {
      {AF_INET, !o.Inet4Address.empty(), &o.Inet4RouteAddress, &o.Inet4RouteExcludeAddress,
       netip::Prefix(netip::Addr::IPv4Unspecified(), 0)},
      {AF_INET6, !o.Inet6Address.empty(), &o.Inet6RouteAddress, &o.Inet6RouteExcludeAddress,
       netip::Prefix(netip::Addr::IPv6Unspecified(), 0)},
  };
  // Names the table and the selectors in the error, since many similar rules are added and the
  // kernel's errno does not tell which one failed.
  auto add = [&](const RuleSpec& r) -> Status {
    if (auto st = rule(nl, true, r); !st) {
      std::string what = r.action == FR_ACT_UNREACHABLE ? "unreachable" : fmt::format("table {}", r.table);
      if (r.to.IsValid()) what += " to " + r.to.String();
      if (r.mark) what += fmt::format(" mark {:#x}", r.mark);
      if (r.uid) what += fmt::format(" uid {}-{}", r.uid->first, r.uid->second);
      if (!r.iif.empty()) what += " iif " + r.iif;
      if (!r.oif.empty()) what += " oif " + r.oif;
      return Fail(Errorf("add rule {}: {}", what, st.error()));
    }
    return {};
  };
  // The traffic the device takes: everything, or only what an included
  // user or interface sends.
  std::vector<RuleSpec> selected;
  for (const auto& u : o.IncludeUID) selected.push_back(ruleWith(&RuleSpec::uid, u));
  for (const auto& i : o.IncludeInterface) selected.push_back(ruleWith(&RuleSpec::iif, i));
  // A specification without selectors matches everything.
  if (selected.empty()) selected.emplace_back();
  for (const auto& f : families) {
    // Strict routing still handles a family without an address: it gets no routes and no table
    // rule, but the keep rules and the unreachable rule are installed.
    if (!f.on && !o.StrictRoute) continue;
    if (f.on) {
      std::vector<netip::Prefix> routes = *f.routes;
      if (routes.empty()) routes.push_back(f.all);
      for (const auto& p : routes)
        if (auto st = route(nl, true, o.TableIndex, index, p); !st)
          return Fail(Errorf("add route {}: {}", p.String(), st.error()));
    }
    // Ahead of the device's table: what keeps the main table.
    std::vector<RuleSpec> keep;
    for (const auto& p : *f.excludes) keep.push_back(ruleWith(&RuleSpec::to, p));
    for (const auto& u : o.ExcludeUID) keep.push_back(ruleWith(&RuleSpec::uid, u));
    for (const auto& i : o.ExcludeInterface) {
      keep.push_back(ruleWith(&RuleSpec::iif, i));
      keep.push_back(ruleWith(&RuleSpec::oif, i));
    }
    for (const auto& p : o.ExcludeSrcPort) keep.push_back(ruleWith(&RuleSpec::sport, p));
    for (const auto& p : o.ExcludeDstPort) keep.push_back(ruleWith(&RuleSpec::dport, p));
    // The core's own sockets, marked, never take the device's routes:
    // without an interface binding they would loop through it.
    if (o.OutputMark != 0) keep.push_back(ruleWith(&RuleSpec::mark, o.OutputMark));
    // The main table's own networks keep working; its default routes give
    // way to the device's table. A socket bound to an interface skips the
    // device's routes and falls through to the main table.
    keep.push_back(ruleWith(&RuleSpec::suppress_prefixlen, 0));
    // Copied because the same lists are filled in for one family at a time.
    for (auto r : keep) {
      r.family = f.af;
      r.priority = o.RuleIndex;
      r.table = RT_TABLE_MAIN;
      if (auto st = add(r); !st) return st;
    }
    // Order matters within one priority, where the kernel keeps insertion order. With RuleIndex
    // 9000 and table 2022, the lookup of 2022 is added at 9001 first and the unreachable rule
    // after it, also at 9001; reversed, the refusal would hide the table.
    for (auto r : selected) {
      r.family = f.af;
      r.priority = o.RuleIndex + 1;
      if (f.on) {
        r.table = o.TableIndex;
        if (auto st = add(r); !st) return st;
      }
      // Strict: what the device's table did not take goes nowhere, the
      // main table's default route (or a bound socket's interface) included.
      if (o.StrictRoute) {
        // Reuses the same copy, so the refusal has exactly the selectors of the lookup above it.
        r.table = 0;
        r.action = FR_ACT_UNREACHABLE;
        if (auto st = add(r); !st) return st;
      }
    }
  }
  return {};
}

// The table and rule numbers of this process's open auto-route devices. A
// device's start-up clean-up and its close remove whatever sits under its
// numbers, so two devices sharing one would delete each other's rules and
// routes; each number is held by one device at a time.
struct Claim {
  int table;
  int rule;  // and rule + 1
};
std::mutex g_claims_mu;
std::vector<Claim> g_claims;

// Under g_claims_mu.
bool tableHeld(int table) {
  return std::any_of(g_claims.begin(), g_claims.end(), [&](const Claim& c) { return c.table == table; });
}
bool ruleHeld(int rule) {
  // A claim covers two consecutive numbers, so neighbours overlap: with 9000 held, 8999 and 9001
  // are refused too, while 9002 is free.
  return std::any_of(g_claims.begin(), g_claims.end(), [&](const Claim& c) { return std::abs(c.rule - rule) <= 1; });
}

// Takes the device's numbers, moving a held one to the next free number
// where the options allow it.
Status claim(DeviceOptions& o) {
  // The kernel's own tables (253 default, 254 main, 255 local) and the
  // priorities of the main and default rules are never taken.
  auto tableFree = [](int t) { return t > 0 && (t < 253 || t > 255) && !tableHeld(t); };
  // The pair has to end below 32766, the priority of the kernel's main rule.
  auto ruleFree = [](int r) { return r > 0 && r + 1 < 32766 && !ruleHeld(r); };
  // Held from the checks to the insertion, so two devices opening at once cannot settle on the
  // same numbers.
  std::lock_guard lk(g_claims_mu);
  int table = o.TableIndex, rule = o.RuleIndex;
  if (!tableFree(table)) {
    if (!o.MoveTable) return Fail(Errorf("iproute2 table index {} is used by another tun", table));
    // Steps by one past held and reserved numbers: if 252 is held, 253 to 255 are rejected in turn
    // and 256 is tried. The search gives up after 4096 steps.
    for (int i = 0; i < 4096 && !tableFree(table); ++i) ++table;
    if (!tableFree(table)) return Fail(Errorf("no free iproute2 table index after {}", o.TableIndex));
  }
  if (!ruleFree(rule)) {
    if (!o.MoveRule) return Fail(Errorf("iproute2 rule index {} is used by another tun", rule));
    // Steps by two, the size of a pair: with 9000 held, the next candidate is 9002.
    for (int i = 0; i < 4096 && !ruleFree(rule); ++i) rule += 2;
    if (!ruleFree(rule)) return Fail(Errorf("no free iproute2 rule index after {}", o.RuleIndex));
  }
  // Written back only when both numbers are settled, so a failure leaves the options as they were.
  // Later clean-up reads the numbers from here.
  o.TableIndex = table;
  o.RuleIndex = rule;
  g_claims.push_back({table, rule});
  return {};
}

// Looks for the exact pair, so it needs the options as claim left them; without a match nothing
// changes.
void release(const DeviceOptions& o) {
  std::lock_guard lk(g_claims_mu);
  for (auto it = g_claims.begin(); it != g_claims.end(); ++it)
    if (it->table == o.TableIndex && it->rule == o.RuleIndex) {
      g_claims.erase(it);
      return;
    }
}

}  // namespace

Status RemoveAutoRoute(int table_index, int rule_index) {
  {
    std::lock_guard lk(g_claims_mu);
    if (tableHeld(table_index) || ruleHeld(rule_index) || ruleHeld(rule_index + 1))
      return Fail(Errorf("iproute2 table index {} or rule index {} is used by an open tun", table_index, rule_index));
  }
  Rtnl nl;
  return removeAutoRoute(nl, table_index, rule_index);
}

// Searches one family at a time and turns to IPv6 only when IPv4 gave no usable interface. Finding
// none is an empty string, not an error.
Result<std::string> DefaultRouteInterface(int skip_index) {
  Rtnl nl;
  for (int family : {AF_INET, AF_INET6}) {
    int best_oif = 0;
    std::uint32_t best_metric = 0;
    auto* h = nl.Begin(RTM_GETROUTE, NLM_F_DUMP);
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rt->rtm_family = static_cast<std::uint8_t>(family);
    auto st = nl.Run(h, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWROUTE) return;
      const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      // A zero destination length marks a default route; the type test drops blackhole and
      // unreachable ones, which lead to no interface.
      if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
      int table = r->rtm_table, oif = 0;
      // A route reported without a priority counts as metric 0, the most preferred.
      std::uint32_t metric = 0;
      forEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
          case RTA_TABLE: table = static_cast<int>(mnl_attr_get_u32(a)); break;
          case RTA_OIF: oif = static_cast<int>(mnl_attr_get_u32(a)); break;
          case RTA_PRIORITY: metric = mnl_attr_get_u32(a); break;
          default: break;
        }
      });
      if (table != RT_TABLE_MAIN || oif == 0 || oif == skip_index) return;
      // Strictly lower wins, so of two routes with equal metrics the first one reported is kept.
      if (best_oif == 0 || metric < best_metric) {
        best_oif = oif;
        best_metric = metric;
      }
    });
    if (!st) return Fail(st.error());
    if (best_oif != 0) {
      char name[IF_NAMESIZE]{};
      // The interface can vanish between the dump and this lookup; the search then goes on to the
      // next family.
      if (::if_indextoname(static_cast<unsigned>(best_oif), name)) return std::string(name);
    }
  }
  return std::string();
}

// A lookup of table 2022 for user 1000 reads "4/2022/uid:1000-1000". Destination and suppressed
// prefix length are not printed, so an excluded IPv4 destination and the rule that suppresses
// default routes both read "4/254".
Result<std::vector<std::string>> ListRules(int priority) {
  Rtnl nl;
  auto rules = dumpRules(nl);
  if (!rules) return Fail(rules.error());
  std::vector<std::string> out;
  for (const auto& r : *rules) {
    if (r.priority != priority) continue;
    std::string t = fmt::format("{}/", r.family == AF_INET ? 4 : 6);
    t += r.action == FR_ACT_UNREACHABLE ? std::string("unreachable") : std::to_string(r.table);
    if (r.mark != 0) t += fmt::format("/{:#x}", r.mark);
    if (r.uid) t += fmt::format("/uid:{}-{}", r.uid->first, r.uid->second);
    if (!r.iif.empty()) t += "/iif:" + r.iif;
    if (!r.oif.empty()) t += "/oif:" + r.oif;
    if (r.sport) t += fmt::format("/sport:{}-{}", r.sport->first, r.sport->second);
    if (r.dport) t += fmt::format("/dport:{}-{}", r.dport->first, r.dport->second);
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::string>> ListRoutes(int table_index) {
  Rtnl nl;
  auto routes = dumpRoutes(nl, table_index);
  if (!routes) return Fail(routes.error());
  std::vector<std::string> out;
  for (const auto& r : *routes) out.push_back(dumpedPrefix(r).String());
  return out;
}

// Each early return destroys the device, whose destructor calls Close. Close undoes what fd_,
// claimed_ and routed_ say was done, so these have to be kept current along the way.
Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Device> d(new Device());
  d->options_ = options;
  if (d->options_.MTU == 0) d->options_.MTU = 9000;
  d->fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (d->fd_ < 0) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.Plain ? 0 : IFF_VNET_HDR);
  // Copies at most 15 characters into the zeroed structure, so the name stays terminated; a longer
  // one is cut.
  std::strncpy(ifr.ifr_name, options.Name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(d->fd_, TUNSETIFF, &ifr) < 0) {
    // Saved first because building the message could change errno.
    const int e = errno;
    return Fail(Error::FromErrno(e, fmt::format("create interface {}: {}", options.Name, std::strerror(e))));
  }
  if (!options.Plain) {
    int hdr = 10;  // struct virtio_net_hdr
    // The kernel accepts segmentation offload only together with checksum offload, so TUN_F_CSUM
    // is set in either case.
    const unsigned offload = TUN_F_CSUM | (options.GSO ? TUN_F_TSO4 | TUN_F_TSO6 : 0);
    if (::ioctl(d->fd_, TUNSETVNETHDRSZ, &hdr) < 0 || ::ioctl(d->fd_, TUNSETOFFLOAD, offload) < 0)
      return Fail(Error::FromErrno(errno, "set tun offloads"));
  }
  // The kernel writes back the name it really gave, which differs from the request when that was
  // empty or a pattern such as "tun%d".
  d->name_ = ifr.ifr_name;
  d->index_ = static_cast<int>(::if_nametoindex(d->name_.c_str()));
  Rtnl nl;
  if (!nl.ok()) return Fail(Error::FromErrno(errno, "netlink socket"));
  if (d->index_ == 0) return Fail(Error::FromErrno(errno, "interface index"));
  if (auto st = setLink(nl, d->index_, d->options_.MTU); !st) return Fail(Errorf("set link up: {}", st.error()));
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address})
    for (const auto& p : *list)
      if (auto st = addAddress(nl, d->index_, p); !st) return Fail(Errorf("add address {}: {}", p.String(), st.error()));
  if (options.AutoRoute) {
    // Works on the device's own copy, because the numbers may move and Close has to use the moved
    // ones.
    if (auto st = claim(d->options_); !st) return Fail(st.error());
    d->claimed_ = true;
    // What a crashed run left is removed first, so the new rules are not
    // stacked on stale ones; no open device holds these numbers.
    if (auto st = removeAutoRoute(nl, d->options_.TableIndex, d->options_.RuleIndex); !st) return Fail(st.error());
    // Set before installing, so that a failure halfway still makes Close remove the rules and
    // routes already added.
    d->routed_ = true;
    if (auto st = installAutoRoute(nl, d->options_, d->index_); !st) return Fail(st.error());
  }
  return d;
}

Device::~Device() { (void)Close(); }

// Changes the rule while traffic flows: both marks have a rule for a moment, so sockets with
// either one stay out of the device. The new rule lands last at RuleIndex, which is still ahead of
// the device's table at RuleIndex + 1.
Status Device::SetOutputMark(std::uint32_t mark) {
  if (!routed_ || mark == options_.OutputMark) return {};
  Rtnl nl;
  if (!nl.ok()) return Fail(Error::FromErrno(errno, "netlink socket"));
  // The same condition under which installAutoRoute adds rules for a family.
  const std::pair<int, bool> families[] = {{AF_INET, !options_.Inet4Address.empty() || options_.StrictRoute},
                                           {AF_INET6, !options_.Inet6Address.empty() || options_.StrictRoute}};
  for (const auto& [af, on] : families) {
    if (!on) continue;
    if (mark != 0)
      if (auto st = rule(nl, true, markRule(af, options_.RuleIndex, mark)); !st)
        return Fail(Errorf("add rule for mark {:#x}: {}", mark, st.error()));
  }
  // A failed removal is remembered but does not stop the other family.
  Error last;
  for (const auto& [af, on] : families) {
    if (!on || options_.OutputMark == 0) continue;
    if (auto st = rule(nl, false, markRule(af, options_.RuleIndex, options_.OutputMark)); !st)
      last = st.error();
  }
  // Stored even if an old rule could not be removed, because the new mark's rules are in place and
  // are what the next change has to delete.
  options_.OutputMark = mark;
  if (last) return Fail(Errorf("remove rule for the old mark: {}", last));
  return {};
}

// Each step clears its flag or descriptor, so a second call, such as the destructor's after an
// explicit close, does nothing and returns success. A failed route removal is returned, yet the
// numbers are still released and the descriptor closed.
Status Device::Close() {
  Status out;
  if (routed_) {
    routed_ = false;
    Rtnl nl;
    out = removeAutoRoute(nl, options_.TableIndex, options_.RuleIndex);
  }
  // Free for another device only once its rules and routes are gone.
  if (claimed_) {
    claimed_ = false;
    release(options_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return out;
}

}  // namespace drovane::tun
