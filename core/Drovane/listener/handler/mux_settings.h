#pragma once

#include <string>

namespace drovane::listener_handler {

// A server's "mux-option" as its multiplex service takes it.
struct MuxSettings {
  bool Padding = false;
  bool Brutal = false;
  std::string Up, Down;  // bandwidth texts
};

}  // namespace drovane::listener_handler
