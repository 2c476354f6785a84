#include "util/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "util/mutex.hpp"
#include "util/text.hpp"

namespace util::console {

namespace {
util::Mutex& console_mutex() {
  static util::Mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string line = "[Velmorant] ";
  line.append(text);
  line.push_back('\n');
  util::MutexLock lock(console_mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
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
