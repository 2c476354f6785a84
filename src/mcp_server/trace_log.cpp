#include "mcp_server/trace_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/agent_activity.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace mcp_server {

namespace {

constexpr std::string_view kTraceLogName = "velmorant_mcp_debug.log";
constexpr std::string_view kTraceLogOldName = "velmorant_mcp_debug.log.old";
constexpr std::uintmax_t kTraceLogRotateBytes = 10'485'760;
constexpr std::size_t kTraceTextCap = 4000;


// A regular file owned by this user, looked at without following a link.
bool is_own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// The log file kept open between lines; closed when the last line written
// through it is done.
struct OpenLog {
  platform::UniqueFd fd;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool is(const std::string& name, const struct stat& st) const {
    return path == name && st.st_dev == device && st.st_ino == inode;
  }
};

util::Mutex g_trace_mutex;
std::shared_ptr<OpenLog> g_trace_file GUARDED_BY(g_trace_mutex);

// Opens the log at `path` afresh, rotating a large one first; null when the
// name is not a regular file of this user's (the line is then dropped).
std::shared_ptr<OpenLog> reopen_trace_log(const std::string& path) REQUIRES(g_trace_mutex) {
  g_trace_file.reset();
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!is_own_regular_file(st)) return nullptr;
    if (static_cast<std::uintmax_t>(st.st_size) > kTraceLogRotateBytes) {
      // rename() moves a name, never writes through a link; a failure leaves
      // the append going to the large file.
      (void)std::rename(path.c_str(), (platform::temp_dir() / kTraceLogOldName).c_str());
    }
  }
  auto log = std::make_shared<OpenLog>();
  log->fd = platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (log->fd.get() < 0 || fstat(log->fd.get(), &st) != 0 || !is_own_regular_file(st)) return nullptr;
  log->path = path;
  log->device = st.st_dev;
  log->inode = st.st_ino;
  g_trace_file = log;
  return log;
}

}  // namespace

std::filesystem::path trace_log_path() { return platform::temp_dir() / kTraceLogName; }

std::string cap_trace_text(std::string_view text) {
  std::size_t count = util::char_count(text);
  if (count <= kTraceTextCap) return std::string(text);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kTraceTextCap; ++i) util::next_code_point(text, pos);
  return fmt::format("{}... [truncated — {} chars total, log cap is {}]", text.substr(0, pos), count, kTraceTextCap);
}

namespace {

// Writes `text` (whole lines) to the log at `path`. The file stays open, and
// one look at its name tells whether the open one is still the log (not
// removed, renamed, replaced, or grown past the rotation size).
void write_to_log(const std::string& path, std::string_view text) {
  struct stat st{};
  const bool named = lstat(path.c_str(), &st) == 0;
  std::shared_ptr<OpenLog> log;
  {
    util::MutexLock lock(g_trace_mutex);
    if (named && g_trace_file && g_trace_file->is(path, st) &&
        static_cast<std::uintmax_t>(st.st_size) <= kTraceLogRotateBytes) {
      log = g_trace_file;
    } else {
      log = reopen_trace_log(path);
    }
  }
  if (!log) return;
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(log->fd.get(), text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

// Lines wait here for the log's own thread: a write to a file can stand for
// a long while behind the disk (the journal of a file system busy with a
// database's syncs), and a request handler must not stand with it. Past
// kMostWaiting bytes a line is written by its caller.
constexpr std::size_t kMostWaiting = std::size_t{8} << 20;

using Lines = std::vector<std::pair<std::string, std::string>>;  // path, line

struct Waiting {
  util::Mutex mutex;
  // The writer sleeps until lines come to an empty queue (only that wakes it:
  // every request appends a few, and a wake-up for each would line the
  // handlers up on the lock); whoever waits for lines to be written, on written.
  std::condition_variable_any lines_came, written;
  Lines lines GUARDED_BY(mutex);
  std::size_t bytes GUARDED_BY(mutex) = 0;
  int writing GUARDED_BY(mutex) = 0;  // one writes at a time, so the lines keep their order
  bool started GUARDED_BY(mutex) = false;
};
Waiting& waiting() {
  static auto* w = new Waiting;  // its thread outlives static destruction
  return *w;
}

// Takes what waits; the taker writes it, then calls done_writing.
Lines take_waiting(Waiting& w) REQUIRES(w.mutex) {
  w.bytes = 0;
  ++w.writing;
  return std::exchange(w.lines, {});
}

void done_writing(Waiting& w) {
  {
    util::MutexLock lock(w.mutex);
    --w.writing;
  }
  w.written.notify_all();
  w.lines_came.notify_all();  // lines that came while another wrote
}

// Each path's lines in one go.
void write_lines(const Lines& lines) {
  std::string run;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    run += lines[i].second;
    if (i + 1 == lines.size() || lines[i + 1].first != lines[i].first) {
      write_to_log(lines[i].first, run);
      run.clear();
    }
  }
}

void log_writer() {
  auto& w = waiting();
  for (;;) {
    Lines lines;
    {
      util::MutexLock lock(w.mutex);
      w.lines_came.wait(lock, [&]() REQUIRES(w.mutex) { return !w.lines.empty() && w.writing == 0; });
      lines = take_waiting(w);
    }
    write_lines(lines);
    done_writing(w);
  }
}

void flush_at_exit() { flush_debug_log(); }

}  // namespace

void append_debug_log(std::string_view text) {
  std::string line = fmt::format("[{}] {}\n", util::now_rfc3339_local(), cap_trace_text(text));
  std::string path = trace_log_path().string();
  auto& w = waiting();
  bool queued = false, first = false;
  {
    util::MutexLock lock(w.mutex);
    if (!w.started) {
      w.started = true;
      try {
        std::thread(log_writer).detach();
        std::atexit(flush_at_exit);
      } catch (const std::system_error&) {
        w.started = false;
      }
    }
    if (w.started && w.bytes < kMostWaiting) {
      queued = true;
      first = w.lines.empty();
      w.bytes += line.size();
      w.lines.emplace_back(std::move(path), std::move(line));
    }
  }
  if (!queued) {
    write_to_log(path, line);
  } else if (first) {
    w.lines_came.notify_one();
  }
}

void flush_debug_log() {
  auto& w = waiting();
  Lines lines;
  {
    // Lines the thread took are written once it is done with them; those
    // still waiting, by the caller.
    util::MutexLock lock(w.mutex);
    w.written.wait(lock, [&]() REQUIRES(w.mutex) { return w.writing == 0; });
    if (w.lines.empty()) return;
    lines = take_waiting(w);
  }
  write_lines(lines);
  done_writing(w);
}

void debug_line(std::string_view label, std::string_view text) {
  const std::string line = fmt::format("[Velmorant] Identity drift ({}): {}", label, text);
  std::fputs((line + "\n").c_str(), stderr);
  append_debug_log(line);
}

void log_agent_activity(const platform::AppHandle* app, std::string_view agent, std::string_view ip_address,
                        std::string_view tool, std::string_view arguments, std::string_view message,
                        std::string_view response) {
  if (!app) return;
  platform::emit_agent_log_entry(*app, {util::now_rfc3339_local(), std::string(agent), std::string(ip_address),
                                        std::string(tool), std::string(arguments), std::string(message),
                                        std::string(response)});
}

}  // namespace mcp_server
