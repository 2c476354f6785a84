#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/unique_fd.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"

extern char** environ;

namespace platform {

namespace {

// posix_spawnp in a session of its own; `stdout_fd` and `stderr_fd` become
// its standard output and error (-1: /dev/null). Nothing else of ours
// reaches it: every descriptor from 3 up is closed in the child.
[[nodiscard]] std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& working_dir, int stdout_fd, int stderr_fd) {
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Standard error read line by line on a thread of its own.
class LineReader {
 public:
  LineReader(int fd, std::size_t cap, std::function<void(const std::string&)> on_line)
      : cap_(cap), on_line_(std::move(on_line)), thread_([this, fd] { run(fd); }) {}
  ~LineReader() { join(); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join().
  std::vector<std::string> lines() { return {std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end())}; }

 private:
  void emit(std::string_view raw) {
    std::string line(util::trim(raw));
    if (line.empty()) return;
    if (on_line_) on_line_(line);
    if (line.size() > cap_) line = std::string(util::cut_at_char_boundary(line, cap_));
    kept_bytes_ += line.size();
    kept_.push_back(std::move(line));
    while (kept_bytes_ > cap_ && kept_.size() > 1) {
      kept_bytes_ -= kept_.front().size();
      kept_.pop_front();
    }
  }
  void run(int fd) {
    std::string pending;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        emit(std::string_view(pending).substr(0, nl));
        pending.erase(0, nl + 1);
      }
      // A line that never ends is cut rather than held without bound.
      if (pending.size() > cap_) {
        emit(pending);
        pending.clear();
      }
    }
    if (!pending.empty()) emit(pending);
  }

  std::size_t cap_;
  std::function<void(const std::string&)> on_line_;
  std::deque<std::string> kept_;
  std::size_t kept_bytes_ = 0;
  std::thread thread_;  // last: started once the rest is ready
};

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int ChildResult::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
}

bool ChildResult::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ChildResult::text() const {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(WTERMSIG(wait_status));
  return "wait status: " + std::to_string(wait_status);
}

std::expected<ChildResult, ChildError> run_child(const std::string& program, const std::vector<std::string>& args,
                                                 const ChildOptions& options) {
  UniqueFd read_end, write_end;
  if (options.capture_stderr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ChildError{ChildFailure::Start, errno, util::errno_text(errno)});
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  auto started = spawn(program, args, options.working_dir, options.stdout_fd, write_end.get());
  write_end.reset();
  if (!started) return std::unexpected(ChildError{ChildFailure::Start, started.error(), util::errno_text(started.error())});
  const pid_t pid = *started;

  std::unique_ptr<LineReader> reader;
  if (options.capture_stderr) reader = std::make_unique<LineReader>(read_end.get(), options.capture_cap, options.on_stderr_line);
  const auto finish = [&](ChildResult result) -> std::expected<ChildResult, ChildError> {
    if (reader) {
      // Anything the child left running in its session would hold the pipe open.
      ::kill(-pid, SIGKILL);
      reader->join();
      result.stderr_lines = reader->lines();
    }
    return result;
  };
  const auto fail = [&](ChildError e) -> std::expected<ChildResult, ChildError> {
    kill_and_reap(pid);
    (void)finish({});
    return std::unexpected(std::move(e));
  };

  ChildResult result;
  if (!options.timeout && !options.on_poll) {
    while (::waitpid(pid, &result.wait_status, 0) < 0) {
      if (errno != EINTR) return fail({ChildFailure::Wait, errno, util::errno_text(errno)});
    }
    return finish(std::move(result));
  }
  const auto start = std::chrono::steady_clock::now();
  // The first tick goes out as the child starts, so a caller showing progress
  // shows it even for a child that is done before the first look.
  if (options.on_poll) options.on_poll(0);
  for (;;) {
    std::this_thread::sleep_for(options.poll);
    const pid_t done = ::waitpid(pid, &result.wait_status, WNOHANG);
    if (done == pid) return finish(std::move(result));
    if (done < 0 && errno != EINTR) return fail({ChildFailure::Wait, errno, util::errno_text(errno)});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (options.timeout && elapsed > *options.timeout) return fail({ChildFailure::Timeout, 0, {}});
    if (options.on_poll) options.on_poll(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
}

std::expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, {}, -1, -1);
  if (!pid) return std::unexpected(util::errno_text(pid.error()));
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
