#pragma once

// The administrator prompt: one shell script run as root after the system's
// authentication dialog (polkit's pkexec). Values reach the script only as
// its positional parameters ($1, $2, ...), never inside its text.

#include <string>
#include <vector>

namespace kalvento::macos {

struct AdminOutcome {
  enum Kind { ran, cancelled, failed };
  Kind kind = failed;
  int status = -1;  // the script's exit status when it ran
};

class AdminRunner {
 public:
  virtual ~AdminRunner() = default;
  virtual AdminOutcome run(const std::string& script, const std::vector<std::string>& arguments) = 0;
};

// Runs argv (argv[0] a path) with a fixed environment, its standard input
// from /dev/null and standard output to standard error; the exit status, or
// -1 when it could not run or was killed.
int RunProgram(const std::vector<std::string>& argv);

// pkexec /bin/sh -c SCRIPT sh ARGS...; pkexec's 126 (the dialog dismissed or
// not authorised) is a cancel, 127 and a failed start are failures.
class PkexecAdminRunner : public AdminRunner {
 public:
  AdminOutcome run(const std::string& script, const std::vector<std::string>& arguments) override;
};

// /bin/sh -c SCRIPT sh ARGS... in this process's rights: for a caller that
// already is root (tests, the daemon's own set-up).
class ShellAdminRunner : public AdminRunner {
 public:
  AdminOutcome run(const std::string& script, const std::vector<std::string>& arguments) override;
};

}  // namespace kalvento::macos
