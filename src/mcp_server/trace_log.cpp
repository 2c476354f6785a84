#include "mcp_server/trace_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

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

void append_debug_log(std::string_view text) {
  const std::string line = fmt::format("[{}] {}\n", util::now_rfc3339_local(), cap_trace_text(text));
  const std::string path = trace_log_path().string();
  // Every request appends lines: the file stays open, and one look at its
  // name tells whether the open one is still the log (not removed, renamed,
  // replaced, or grown past the rotation size). The lock is held only to
  // pick the open file or to open another, never across a write: a thread
  // the scheduler sets aside there would line the handlers up behind it.
  // Appends (O_APPEND, one write a line) need no lock; one that took the file
  // just before a rotation lands in the old file.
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
  while (written < line.size()) {
    ssize_t n = ::write(log->fd.get(), line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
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
