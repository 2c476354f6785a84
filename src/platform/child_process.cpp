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
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/unique_fd.hpp"
#include "util/mutex.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"

extern char** environ;

namespace platform {

namespace {

// posix_spawnp in a session of its own; `stdout_fd` and `stderr_fd` become
// its standard output and error (-1: /dev/null). Nothing else of ours
// reaches it: every descriptor from 3 up is closed in the child.
[[nodiscard]] std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& working_dir, int stdout_fd, int stderr_fd,
                                const std::vector<std::string>& environment = {}) {
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> added(environment);
  std::vector<char*> envp;
  if (!added.empty()) {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : added) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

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
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.empty() ? environ : envp.data());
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

// The children run_child waits for. A pid stays listed until it is reaped,
// so a kill through the list never reaches a process that took a reaped
// child's number.
struct Running {
  util::Mutex mutex;
  std::set<pid_t> children GUARDED_BY(mutex);
  std::set<pid_t> ended GUARDED_BY(mutex);  // by end_running_children
};

// Never destroyed: a child may still be waited for while the process exits.
Running& running() {
  static auto* list = new Running;
  return *list;
}

void kill_session(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

struct Reaped {
  int wait_status = 0;
  bool ended = false;  // by end_running_children
};

// Reaps the child once it has ended (`wait`: waiting for that; else only when
// it has ended already) and takes it off the list; none while it runs, or
// the system's error.
std::expected<std::optional<Reaped>, int> reap(pid_t pid, bool wait) {
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) == 0) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (info.si_pid == 0) return std::optional<Reaped>{};
  Running& list = running();
  util::MutexLock lock(list.mutex);
  Reaped reaped;
  while (::waitpid(pid, &reaped.wait_status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  list.children.erase(pid);
  reaped.ended = list.ended.erase(pid) > 0;
  return reaped;
}

void kill_and_reap(pid_t pid) {
  kill_session(pid);
  if (reap(pid, true)) return;
  // Not ours to wait for any more (reaped elsewhere): off the list all the same.
  Running& list = running();
  util::MutexLock lock(list.mutex);
  list.children.erase(pid);
  list.ended.erase(pid);
}

}  // namespace

void end_running_children() {
  Running& list = running();
  util::MutexLock lock(list.mutex);
  for (const pid_t pid : list.children) {
    kill_session(pid);
    list.ended.insert(pid);
  }
}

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
  pid_t pid = 0;
  {
    // Listed before anyone could end the children, so none is missed.
    Running& list = running();
    util::MutexLock lock(list.mutex);
    auto started = spawn(program, args, options.working_dir, options.stdout_fd, write_end.get(), options.environment);
    write_end.reset();
    if (!started) return std::unexpected(ChildError{ChildFailure::Start, started.error(), util::errno_text(started.error())});
    pid = *started;
    list.children.insert(pid);
  }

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

  const auto ended = [&](const Reaped& reaped) -> std::expected<ChildResult, ChildError> {
    ChildResult result;
    result.wait_status = reaped.wait_status;
    if (!reaped.ended) return finish(std::move(result));
    (void)finish(std::move(result));
    return std::unexpected(ChildError{ChildFailure::Ended, 0, "ended as the program stops"});
  };
  if (!options.timeout && !options.on_poll) {
    auto reaped = reap(pid, true);
    if (!reaped) return fail({ChildFailure::Wait, reaped.error(), util::errno_text(reaped.error())});
    return ended(**reaped);
  }
  const auto start = std::chrono::steady_clock::now();
  // The first tick goes out as the child starts, so a caller showing progress
  // shows it even for a child that is done before the first look.
  if (options.on_poll) options.on_poll(0);
  for (;;) {
    std::this_thread::sleep_for(options.poll);
    auto reaped = reap(pid, false);
    if (!reaped) return fail({ChildFailure::Wait, reaped.error(), util::errno_text(reaped.error())});
    if (*reaped) return ended(**reaped);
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
