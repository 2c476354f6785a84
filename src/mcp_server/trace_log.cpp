#include "mcp_server/trace_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/agent_activity.hpp"
#include "platform/known_folders.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace mcp_server {

namespace {

util::Mutex g_trace_mutex;

// A regular file owned by this user, looked at without following a link.
bool is_own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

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
  const auto path = trace_log_path();
  struct stat st{};
  {
    // Only the size check and the rotation are serialised: every request
    // appends a line, and a lock held across the file calls lines the
    // handlers up behind whichever one the scheduler set aside. Appends
    // (O_APPEND, one write a line) need no lock; one that opened the file
    // just before a rotation lands in the old file.
    util::MutexLock lock(g_trace_mutex);
    if (lstat(path.c_str(), &st) == 0) {
      if (!is_own_regular_file(st)) return;
      if (static_cast<std::uintmax_t>(st.st_size) > kTraceLogRotateBytes) {
        // rename() moves a name, never writes through a link; a failure leaves
        // the append going to the large file.
        (void)std::rename(path.c_str(), (platform::temp_dir() / kTraceLogOldName).c_str());
      }
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (fstat(fd, &st) == 0 && is_own_regular_file(st)) {
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t n = ::write(fd, line.data() + written, line.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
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
