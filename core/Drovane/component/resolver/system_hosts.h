#pragma once

// The operating system's hosts file, kept in memory and read again at most
// every 5 seconds, and only when its size or modification time changed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovane::resolver {

// The host's addresses in file order and its canonical name (the first name
// of the line that listed it first, absolute); both empty when the file does
// not list the host. Letter case does not matter.
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host);

// The file read ("/etc/hosts" unless a test points elsewhere); setting it
// drops what was read before.
void SetSystemHostsPath(std::string path);

}  // namespace drovane::resolver
