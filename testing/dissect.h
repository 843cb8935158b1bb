#pragma once

// Bytes a client sent, dissected by tshark: the bytes go into a one-packet
// capture (TCP from port 50000 to 443) through text2pcap, and tshark's
// verbose output comes back. Tests look for "Malformed" and for expert
// warnings and errors in it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "testing/peer.h"

namespace kalvento::testing {

// One tshark text per packet (in order), or a single "failed: " entry with
// the failing tool's output. All packets go into one capture, so tshark
// starts once however many there are.
inline std::vector<std::string> DissectClientPackets(const std::filesystem::path& dir, const std::string& name,
                                                     const std::vector<std::vector<std::uint8_t>>& packets) {
  std::filesystem::create_directories(dir);
  const std::string txt = (dir / (name + ".txt")).string();
  const std::string pcap = (dir / (name + ".pcap")).string();
  {
    std::ofstream dump(txt);
    for (const auto& wire : packets) {
      // An offset of zero starts the next packet.
      for (std::size_t i = 0; i < wire.size(); i += 16) {
        char off[24];
        std::snprintf(off, sizeof off, "%06zx", i);
        dump << off;
        for (std::size_t k = i; k < std::min(wire.size(), i + 16); ++k) {
          char b[4];
          std::snprintf(b, sizeof b, " %02x", wire[k]);
          dump << b;
        }
        dump << "\n";
      }
    }
  }
  auto conv = Run({"text2pcap", "-q", "-T", "50000,443", txt, pcap});
  if (!conv.ok()) return {"failed: " + conv.output};
  auto out = Run({"tshark", "-n", "-r", pcap, "-V"});
  if (!out.ok()) return {"failed: " + out.output};
  std::vector<std::string> frames;
  std::size_t at = 0;
  while ((at = out.output.find("Frame ", at)) != std::string::npos) {
    if (at != 0 && out.output[at - 1] != '\n') {
      at += 6;
      continue;
    }
    std::size_t next = at + 6;
    for (;;) {
      next = out.output.find("Frame ", next);
      if (next == std::string::npos || out.output[next - 1] == '\n') break;
      next += 6;
    }
    frames.push_back(out.output.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? out.output.size() : next;
  }
  return frames;
}

// The tshark text of one packet.
inline std::string DissectClientBytes(const std::filesystem::path& dir, const std::string& name,
                                      std::span<const std::uint8_t> wire) {
  auto frames = DissectClientPackets(dir, name, {std::vector<std::uint8_t>(wire.begin(), wire.end())});
  return frames.empty() ? std::string("failed: no frame") : frames.front();
}

// What in a dissection speaks of a fault; empty when nothing does.
inline std::string DissectionFaults(const std::string& text) {
  if (text.starts_with("failed: ")) return text;
  for (const char* bad : {"Malformed", "Expert Info (Warning", "Expert Info (Error"})
    if (text.find(bad) != std::string::npos) return bad;
  return {};
}

}  // namespace kalvento::testing
