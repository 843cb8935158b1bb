#pragma once

// A bench's clients in a process of their own: the bench runs itself in a
// client mode that prints "ready N" once N clients are up and holds them
// until its standard input ends.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kalvento::bench {

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

// Starts `self mode port n` and waits for its "ready"; up is how many
// clients it has.
inline Child StartClients(const char* self, const char* mode, std::uint16_t port, int n, int& up) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  const std::string p = std::to_string(port), count = std::to_string(n);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(self, self, mode, p.c_str(), count.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  up = line.rfind("ready ", 0) == 0 ? std::atoi(line.c_str() + 6) : 0;
  return {pid, in[1], out[0]};
}

// Ends the child's input and waits for it.
inline void StopClients(Child& c) {
  if (c.pid < 0) return;
  ::close(c.to);
  ::close(c.from);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  c.pid = -1;
}

}  // namespace kalvento::bench
