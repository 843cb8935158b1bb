#pragma once

// One iperf3 client run against a loopback server, for the end-to-end benches.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/peer.h"

namespace kalvento::bench {

// The figure of the received sum in one iperf3 -J run, or -1 on failure.
inline double IperfReceived(const std::vector<std::string>& argv, std::uint16_t port, const char* field) {
  auto r = kalvento::testing::Run(argv);
  // The server still finishing the last test (a tunnel draining what it
  // holds) turns the next one away: a few more tries.
  for (int i = 0; i < 20 && r.output.find("the server is busy") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    r = kalvento::testing::Run(argv);
  }
  auto start = r.output.find('{');
  if (!r.ok() || start == std::string::npos) {
    std::fprintf(stderr, "iperf3 -p %u failed: %s\n", port, r.output.c_str());
    return -1;
  }
  try {
    auto j = nlohmann::json::parse(r.output.substr(start));
    if (j.contains("error") && j["error"].is_string()) {
      // A run that failed part way still writes its JSON, with the cause.
      std::fprintf(stderr, "iperf3 -p %u failed: %s\n", port, j["error"].get<std::string>().c_str());
      return -1;
    }
    return j.at("end").at("sum_received").at(field).get<double>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iperf3 output: %s\n", e.what());
    return -1;
  }
}


// Bits per second received, or a negative value on failure. The run is
// bounded by its own -t and a kill after twice that time. A non-empty bind
// is the client's source address; streams above one run in parallel (-P)
// and count together.
inline double Iperf(std::uint16_t port, int seconds, bool reverse, const std::string& bind = {}, int streams = 1) {
  std::vector<std::string> argv = {"timeout", "-s", "KILL", std::to_string(2 * seconds + 10),
                                   "iperf3", "-c", "127.0.0.1", "-p", std::to_string(port),
                                   "-t", std::to_string(seconds), "-J"};
  if (reverse) argv.push_back("-R");
  if (streams > 1) {
    argv.push_back("-P");
    argv.push_back(std::to_string(streams));
  }
  if (!bind.empty()) {
    argv.push_back("-B");
    argv.push_back(bind);
  }
  return IperfReceived(argv, port, "bits_per_second");
}

// Bits per second received over every port at once, one single-stream
// iperf3 client to each, summed; negative when any run fails. Each port
// leads to an iperf3 server of its own (one serves one test at a time).
inline double IperfEach(const std::vector<std::uint16_t>& ports, int seconds, bool reverse) {
  std::vector<double> got(ports.size(), -1);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < ports.size(); ++i)
    runs.emplace_back([&, i] { got[i] = Iperf(ports[i], seconds, reverse); });
  for (auto& t : runs) t.join();
  double sum = 0;
  for (double g : got) {
    if (g < 0) return -1;
    sum += g;
  }
  return sum;
}

// Seconds one iperf3 client took to move a fixed byte count (iperf3's -n,
// as "1G"), received from its server when reverse; negative on failure.
// Killed after 300 s. A length sets the size of each of the sender's
// writes (iperf3's -l, as "1K"); empty keeps iperf3's 128 KiB.
inline double IperfSeconds(std::uint16_t port, const std::string& bytes, bool reverse,
                           const std::string& length = {}) {
  std::vector<std::string> argv = {"timeout", "-s", "KILL", "300", "iperf3", "-c", "127.0.0.1", "-p",
                                   std::to_string(port), "-n", bytes, "-J"};
  if (reverse) argv.push_back("-R");
  if (!length.empty()) {
    argv.push_back("-l");
    argv.push_back(length);
  }
  return IperfReceived(argv, port, "seconds");
}

// A byte count as iperf3 takes it ("512M", "1G", "4096") in bytes.
inline double ParseBytes(const std::string& s) {
  double v = std::atof(s.c_str());
  switch (s.empty() ? 0 : s.back()) {
    case 'K': case 'k': return v * 1024;
    case 'M': case 'm': return v * 1024 * 1024;
    case 'G': case 'g': return v * 1024 * 1024 * 1024;
    default: return v;
  }
}

// Seconds iperf3 took to move bytes (-n) over streams parallel connections
// to port, from its server when download (else to it), or -1; killed after
// 300 s.
inline double TransferSeconds(std::uint16_t port, const std::string& bytes, int streams, bool download) {
  std::vector<std::string> argv = {"timeout", "-s", "KILL", "300", "iperf3", "-c", "127.0.0.1", "-p",
                                   std::to_string(port), "-n", bytes, "-P", std::to_string(streams), "-J"};
  if (download) argv.push_back("-R");
  return IperfReceived(argv, port, "seconds");
}
inline double DownloadSeconds(std::uint16_t port, const std::string& bytes, int streams) {
  return TransferSeconds(port, bytes, streams, true);
}

}  // namespace kalvento::bench
