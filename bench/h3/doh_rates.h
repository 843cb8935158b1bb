#pragma once

// DoH queries/s through caddy over HTTP/3 and HTTP/2 (see doh_rates.cpp),
// apart from the HTTP/3 bench's own file: it brings the DNS client's
// declarations, which collide with the QUIC tests' helpers.

#include <filesystem>
#include <string>
#include <vector>

namespace kalvento::bench {

struct DohFigure {
  std::string name, protocol, load;
  int round = 0;
  double qps = 0, client_us = 0, caddy_us = 0;  // CPU a query
  long failed = 0;
};

// rounds × (ours over HTTP/3, ours over HTTP/2), each first in turn,
// `askers` queries outstanding for `seconds` each.
std::vector<DohFigure> DohRates(const std::filesystem::path& dir, int seconds, int askers, int rounds);

}  // namespace kalvento::bench
