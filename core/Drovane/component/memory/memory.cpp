/*
 * Opens a process's statm file, takes its text in one read and parses the first two numbers, page
 * counts that the page size turns into bytes. A failed open or read comes back as its errno error,
 * text that does not parse as a malformed one. Both JSON overloads go through one template, so
 * their keys cannot differ.
 */
#include "component/memory/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

namespace drovane::memory {

namespace {

// Reads one decimal field and the blank after it.
bool Field(const char*& p, const char* end, std::uint64_t& out) {
  // Parsing is bounded by end, so the buffer needs no terminator; an empty rest or a value past 64
  // bits fails.
  auto [next, ec] = std::from_chars(p, end, out);
  if (ec != std::errc() || next == p) return false;
  p = next;
  while (p < end && *p == ' ') ++p;
  return true;
}

template <typename J>
void ToJson(J& j, const MemoryInfoStat& m) {
  j = J::object();
  j["rss"] = m.RSS;
  j["vms"] = m.VMS;
}

}  // namespace

Result<MemoryInfoStat> GetMemoryInfo(std::int32_t pid) {
  // statm: sizes in pages: total program size, resident set, ...
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Saved first, since close may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::FromErrno(read_errno));

  const char* p = buf;
  const char* end = buf + n;
  std::uint64_t size = 0, resident = 0;
  if (!Field(p, end, size) || !Field(p, end, resident)) return Fail(Errorf("malformed {}", path));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The file has the total size first, the struct the resident one: "500 25" with 4096-byte pages
  // gives RSS 102400 and VMS 2048000.
  return MemoryInfoStat{resident * page, size * page};
}

void to_json(nlohmann::json& j, const MemoryInfoStat& m) { ToJson(j, m); }
void to_json(nlohmann::ordered_json& j, const MemoryInfoStat& m) { ToJson(j, m); }

}  // namespace drovane::memory
