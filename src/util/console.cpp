#include "util/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/mutex.hpp"
#include "util/text.hpp"

namespace util::console {

namespace {

constexpr std::size_t kExcerptBytes = 40;

util::SharedMutex& console_mutex() {
  static util::SharedMutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string line = "[Velmorant] ";
  line.append(text);
  line.push_back('\n');
  // A line that fits a pipe's atomic write goes out in one call, which pipes,
  // terminals and files keep whole, under the lock shared: a thread that loses
  // its core while writing holds up no other. A longer line can be split by
  // the kernel, so it takes the lock alone.
  const int fd = ::fileno(stream);
  auto write_all = [&] {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
  if (line.size() <= PIPE_BUF) {
    util::ReaderLock lock(console_mutex());
    write_all();
  } else {
    util::WriterLock lock(console_mutex());
    write_all();
  }
}
}  // namespace

void init() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

void out(std::string_view text) { write_line(stdout, text); }

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  return std::string(cut_at_char_boundary(text, kExcerptBytes)) + "…";
}
void err(std::string_view text) { write_line(stderr, text); }

}  // namespace util::console
