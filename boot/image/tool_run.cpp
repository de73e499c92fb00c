// Runs a Debian tool through posix_spawnp and collects its output.
#include "boot/image/tool_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boot/image/build_support.h"

extern char** environ;

namespace boot::image {

tool_result run_tool(const std::vector<std::string>& argv, const std::string& package) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    fail("cannot run " + argv[0] + " (" + std::strerror(spawned) + "); it comes with Debian's " + package +
         " package");
  }
  tool_result r;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      r.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string run_tool_checked(const std::vector<std::string>& argv, const std::string& package,
                             const std::string& what) {
  const tool_result r = run_tool(argv, package);
  if (r.status != 0) {
    std::string output = r.output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    fail(what + ": " + argv[0] + " failed (status " + std::to_string(r.status) + ")" +
         (output.empty() ? std::string() : ":\n" + output));
  }
  return r.output;
}

}  // namespace boot::image
