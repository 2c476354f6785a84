#pragma once
// The write phases the search benchmarks measure searches beside, each
// through the path that writes in use: an agent appending to one note
// (tools/call append_document, which re-indexes the note at once), an agent
// creating tasks (tools/call create_task, whose task files are indexed), and
// new notes arriving in the watched folder (copied in at the phase's start,
// indexed by the file watcher). Also the loopback client the benchmarks
// talk to the connector with, the words of their corpora, and the figures of
// one phase.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/search/keyword_index.hpp"

namespace bench {

// A pronounceable word per index, so the corpus has a realistic spread: each
// query word occurs in about one chunk in eighty, not in all of them.
inline std::string word(unsigned index) {
  static const char* kSyllables[] = {"ka", "lo", "mi", "ren", "to", "sha", "vu", "ne", "dor", "pi", "qua", "bel",
                                     "zin", "ha", "fo", "gru", "te", "wil", "xo", "ya"};
  std::string w;
  for (int i = 0; i < 3; ++i, index /= 20) w += kSyllables[index % 20];
  return w + std::to_string(index % 13);
}

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a keep-alive connection; false on any failure.
inline bool exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[65536];
  std::size_t body_start = std::string::npos, length = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (body_start == std::string::npos) {
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      auto cl = buffer.find("Content-Length: ");
      if (cl == std::string::npos) cl = buffer.find("content-length: ");
      if (cl == std::string::npos || cl > end) return false;
      length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
    }
    if (buffer.size() >= body_start + length) return buffer.compare(9, 3, "200") == 0;
  }
}

// One request on the caller's keep-alive connection, as `exchange`; after a
// failure the connection is closed and opened again for the next request.
inline bool exchange_or_reconnect(int& fd, int port, const std::string& request, std::string& buffer) {
  if (fd >= 0 && exchange(fd, request, buffer)) return true;
  if (fd >= 0) ::close(fd);
  fd = connect_to(port);
  return false;
}

// The HTTP request of a tools/call of `tool` with `arguments` (a JSON object's text).
inline std::string tool_call(long id, const std::string& tool, const std::string& arguments, const std::string& agent) {
  const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
                           "}}";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A note of `words` words from `word(k)`, in paragraphs.
template <typename Word>
void write_note(const std::filesystem::path& path, unsigned seed, int words, Word&& word) {
  std::filesystem::create_directories(path.parent_path());
  std::string text = "# Note " + std::to_string(seed) + "\n\n";
  for (int w = 0; w < words; ++w) {
    text += word(seed * 7919u + static_cast<unsigned>(w) * 104729u);
    text += w % 60 == 59 ? ".\n\n" : " ";
  }
  std::ofstream(path) << text;
}

// The last phase is quiet again: the notes of the watcher phase made the
// memory several times larger, and a search of more chunks does more work
// with or without a writer beside it; the write phases read beside both.
// `vault` is new notes arriving in a folder the program's file watcher
// watches, taken in by its batches as the program takes them in (where
// `watcher` may stand in for it with a call per file, see run_writer).
enum class Phase { quiet, append, tasks, watcher, vault, quiet_after };
inline const char* phase_name(Phase p) {
  switch (p) {
    case Phase::quiet: return "quiet";
    case Phase::quiet_after: return "quiet again, after the writes";
    case Phase::append: return "one agent appending to one note";
    case Phase::tasks: return "one agent creating tasks";
    case Phase::watcher: return "new notes arriving through the watcher";
    case Phase::vault: return "new notes in the watched vault (watcher)";
  }
  return "";
}
// A short name for counters and tables.
inline const char* phase_key(Phase p) {
  switch (p) {
    case Phase::quiet: return "quiet";
    case Phase::append: return "append";
    case Phase::tasks: return "tasks";
    case Phase::watcher: return "watcher";
    case Phase::vault: return "vault";
    case Phase::quiet_after: return "quiet_after";
  }
  return "";
}
inline const std::vector<Phase>& write_phases() {
  static const std::vector<Phase> all = {Phase::append, Phase::tasks, Phase::watcher};
  return all;
}

// Runs the writer of `phase` until `stop`, counting its writes (appends,
// tasks, notes copied). The agent needs full and communication access.
// `arrived`, when given, is called with each new note written (where no
// watcher takes them in).
template <typename Word>
void run_writer(Phase phase, int port, const std::filesystem::path& vault, int new_notes, const std::atomic<bool>& stop,
                std::atomic<long>& writes, Word&& word,
                const std::function<void(const std::filesystem::path&)>& arrived = {}) {
  static std::atomic<int> round{0};
  const int r = round++;
  if (phase == Phase::watcher || phase == Phase::vault) {
    // A folder of notes copied in: the files appear one after another.
    for (int i = 0; i < new_notes && !stop; ++i) {
      const auto path = vault / ("incoming-" + std::to_string(r)) / ("new-" + std::to_string(i) + ".md");
      write_note(path, static_cast<unsigned>(100'000 + r * 10'000 + i), 300, word);
      if (arrived) arrived(path);
      ++writes;
    }
    return;
  }
  int fd = connect_to(port);
  std::string buffer;
  for (long i = 0; !stop; ++i) {
    const std::string text = word(static_cast<unsigned>(i * 31 + r)) + " " + word(static_cast<unsigned>(i * 17 + 3));
    const std::string request =
        phase == Phase::append
            ? tool_call(i, "append_document",
                        R"({"filename":"journal.md","content":"Entry )" + std::to_string(i) + ": " + text + R"("})",
                        "bench-writer")
            : tool_call(i, "create_task", R"({"title":"Task )" + std::to_string(r) + "-" + std::to_string(i) + " " +
                                              text + R"(","description":"Follow up on )" + text + R"("})",
                        "bench-writer");
    if (exchange_or_reconnect(fd, port, request, buffer)) ++writes;
  }
  if (fd >= 0) ::close(fd);
}

// The quiet phase and then each write phase, `seconds` each: `current` is set
// to the phase's index (the searchers file their latencies under it) and
// `writer(phase, stop, writes)` runs beside it on a thread of its own;
// `after(index, seconds, writes)` is called at its end. `settle`, when given,
// is called before the last quiet phase and returns once the writes are all
// taken in (a watcher still indexing the notes copied in would make that
// phase a write phase too); the searches meanwhile count for no phase.
template <typename Writer, typename After>
void run_phases(int seconds, std::atomic<int>& current, Writer&& writer, After&& after,
                const std::vector<Phase>& writes = write_phases(), const std::function<void()>& settle = {}) {
  std::vector<Phase> phases = {Phase::quiet};
  for (auto p : writes) phases.push_back(p);
  phases.push_back(Phase::quiet_after);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (phases[p] == Phase::quiet_after && settle) {
      current = static_cast<int>(phases.size());
      settle();
    }
    current = static_cast<int>(p);
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    const auto began = std::chrono::steady_clock::now();
    std::thread beside;
    if (phases[p] != Phase::quiet && phases[p] != Phase::quiet_after) beside = std::thread([&, p] { writer(phases[p], stop, writes); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    if (beside.joinable()) beside.join();
    after(p, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), writes.load());
  }
}
inline std::size_t phase_count(const std::vector<Phase>& writes = write_phases()) { return writes.size() + 2; }
// Searches while the writes settle are filed under this index, after the phases'.
inline std::size_t settling_index(const std::vector<Phase>& writes = write_phases()) { return phase_count(writes); }
inline Phase phase_at(std::size_t index, const std::vector<Phase>& writes = write_phases()) {
  if (index == 0) return Phase::quiet;
  return index <= writes.size() ? writes[index - 1] : Phase::quiet_after;
}

// Searches per second and latency percentiles of one phase.
struct PhaseFigures {
  std::size_t searches = 0;
  double per_second = 0, p50 = 0, p99 = 0, max = 0;
};
inline PhaseFigures figures_of(std::vector<double> ms, double seconds) {
  PhaseFigures f;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  f.searches = ms.size();
  f.per_second = seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0.0;
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  f.max = ms.empty() ? 0.0 : ms.back();
  return f;
}

// One line per phase, the write phases beside the quiet one (goal: p99 at
// most 2x the quiet p99, searches/s at least 0.7x the quiet rate).
inline void print_phase(std::FILE* out, Phase phase, const PhaseFigures& f, const PhaseFigures& quiet, long writes,
                        const std::string& extra) {
  std::fprintf(out, "  %-40s %7.0f searches/s (%.2fx), p50 %7.2f ms, p99 %8.2f ms (%.2fx), max %8.2f ms, %ld writes%s\n",
               phase_name(phase), f.per_second, quiet.per_second > 0 ? f.per_second / quiet.per_second : 0.0, f.p50,
               f.p99, quiet.p99 > 0 ? f.p99 / quiet.p99 : 0.0, f.max, writes, extra.c_str());
}

// The keyword index's searches left to the statement, by why: " (totals differ 12, log short 3)".
inline std::string statement_reasons(const db::keyword_index::Stats& k) {
  std::string out;
  for (std::size_t why = 0; why < db::keyword_index::kFallbacks; ++why) {
    if (k.statement_because[why] == 0) continue;
    out += out.empty() ? " (" : ", ";
    out += db::keyword_index::fallback_name(static_cast<db::keyword_index::Fallback>(why));
    out += " " + std::to_string(k.statement_because[why]);
  }
  return out.empty() ? out : out + ")";
}

}  // namespace bench
