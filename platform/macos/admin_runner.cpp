/*
 * Starts a program, waits for it to end and reduces its fate to one integer, which the two runners
 * turn into an AdminOutcome. Both runners build their command line with ShellArgv and differ in
 * the prefix they pass and in how they read the status. Calls share no state, and each blocks
 * until its child has ended.
 */
#include "platform/macos/admin_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kalvento::macos {

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must stay unchanged until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // pkexec keeps none of ours anyway; the shell gets a known PATH.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with 3 gives 3; death by a signal gives -1, which no exit status (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::vector<std::string> ShellArgv(std::vector<std::string> prefix, const std::string& script,
                                   const std::vector<std::string>& arguments) {
  // The trailing "sh" becomes $0, so that the first of the arguments lands in $1.
  prefix.insert(prefix.end(), {"/bin/sh", "-c", script, "sh"});
  prefix.insert(prefix.end(), arguments.begin(), arguments.end());
  return prefix;
}

}  // namespace

AdminOutcome PkexecAdminRunner::run(const std::string& script, const std::vector<std::string>& arguments) {
  const int status = RunProgram(ShellArgv({"/usr/bin/pkexec"}, script, arguments));
  if (status == 126) return {AdminOutcome::cancelled, status};
  if (status < 0 || status == 127) return {AdminOutcome::failed, status};
  return {AdminOutcome::ran, status};
}

AdminOutcome ShellAdminRunner::run(const std::string& script, const std::vector<std::string>& arguments) {
  // No pkexec is involved here, so 126 and 127 come from the shell or the script and count as ran.
  const int status = RunProgram(ShellArgv({}, script, arguments));
  if (status < 0) return {AdminOutcome::failed, status};
  return {AdminOutcome::ran, status};
}

}  // namespace kalvento::macos
