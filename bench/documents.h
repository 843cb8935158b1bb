#pragma once

// Configuration documents the benches apply: a small one (a port, two
// proxies, a group, three rules) and a large one (Shadowsocks proxies,
// groups over them, rules of several kinds). No addresses that need a
// lookup and no health checks that start by themselves.

#include <string>

namespace kalvento::bench {

inline std::string SmallDocument(int mixed_port) {
  return "mixed-port: " + std::to_string(mixed_port) +
         "\nmode: rule\nlog-level: warning\nproxies:\n"
         "  - {name: SS-1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, password: secret-1}\n"
         "  - {name: SS-2, type: ss, server: 127.0.0.1, port: 2, cipher: aes-256-gcm, password: secret-2}\n"
         "proxy-groups:\n  - {name: UP, type: select, proxies: [SS-1, SS-2, DIRECT]}\n"
         "rules:\n  - DOMAIN-SUFFIX,example.org,UP\n  - IP-CIDR,10.0.0.0/8,UP,no-resolve\n  - MATCH,DIRECT\n";
}

// proxies Shadowsocks nodes; a select group "Proxy" over "Auto" and DIRECT,
// a lazy url-test "Auto" over every node, and groups - 2 more select groups
// of ten nodes each; rules - 1 rules of four kinds and a MATCH.
inline std::string LargeDocument(int proxies, int rules, int groups = 2, int mixed_port = 7890) {
  std::string s = "mixed-port: " + std::to_string(mixed_port) + "\nallow-lan: true\nmode: rule\nlog-level: warning\n";
  s += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [https://dns.quad9.net/dns-query, 149.112.112.112]\n";
  s += "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    s += "  - {name: node" + std::to_string(i) + ", type: ss, server: 198.51." + std::to_string(i % 250) + "." +
         std::to_string(i % 200 + 1) + ", port: " + std::to_string(10000 + i) +
         ", cipher: aes-128-gcm, password: pw" + std::to_string(i) + ", udp: true}\n";
  }
  s += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [Auto, DIRECT]\n";
  s += "  - name: Auto\n    type: url-test\n    url: https://cp.example/generate_204\n    proxies:\n";
  for (int i = 0; i < proxies; ++i) s += "      - node" + std::to_string(i) + "\n";
  for (int g = 2; g < groups; ++g) {
    s += "  - name: G" + std::to_string(g) + "\n    type: select\n    proxies: [";
    for (int k = 0; k < 10; ++k) s += (k ? ", node" : "node") + std::to_string((g * 10 + k) % proxies);
    s += "]\n";
  }
  s += "rules:\n";
  static const char* kKinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD"};
  for (int i = 0; i < rules - 1; ++i) {
    const std::string target =
        groups > 2 && i % 4 == 3 ? "G" + std::to_string(2 + i % (groups - 2)) : std::string(i % 2 ? "Proxy" : "Auto");
    if (i % 10 == 9) {
      s += "  - IP-CIDR,10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24," + target +
           ",no-resolve\n";
    } else {
      s += std::string("  - ") + kKinds[i % 3] + ",site" + std::to_string(i) + ".example," + target + "\n";
    }
  }
  s += "  - MATCH,Proxy\n";
  return s;
}

}  // namespace kalvento::bench
