#include "platform/child_process.hpp"
#include "util/system_error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// posix_spawnp in a new session (so a kill reaches the program's children
// too), stdin/stdout/stderr on /dev/null.
std::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(util::errno_text(rc));
  return pid;
}

}  // namespace

bool ProcessExit::success() const { return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ProcessExit::text() const {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(WTERMSIG(wait_status));
  return "wait status: " + std::to_string(wait_status);
}

std::expected<ProcessExit, std::string> run_with_time_limit(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds limit) {
  const pid_t pid = ({
    auto started = spawn(program, args);
    if (!started) return std::unexpected(started.error());
    *started;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessExit exit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &exit.wait_status, WNOHANG);
    if (done == pid) return exit;
    if (done < 0 && errno != EINTR) return std::unexpected(util::errno_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &exit.wait_status, 0) < 0 && errno == EINTR) {
  }
  exit.timed_out = true;
  return exit;
}

std::expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args);
  if (!pid) return std::unexpected(pid.error());
  try {
    std::thread([child = *pid] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child stays a zombie until we exit; it still ran.
  }
  return {};
}

}  // namespace platform
