// Memory of a long ingestion: a folder of N files (Markdown notes of a few
// sizes, some CSV tables) indexed by the watcher's first scan, as when a
// large folder is added. Prints the process's resident memory before the
// watcher starts, its peak while the files are indexed, and what stays once
// every file is indexed and the work has ended (the watcher still running),
// then after the watcher stops. The embedder runs on its fallback vector (no
// model), so the figures are the pipeline's and the store's, not the encoder's.
// One large HTML manual joins the folder: Debian's Node.js manual in one
// page (8.4 MB) where it is installed, else a generated page of the same
// shape, so the peak shows what one large document costs.
//
//   ingestion_memory_bench [--files=N] [--wait=S] [--log=FILE] [--html=PATH|none]
//     --files   files in the folder (default 20000)
//     --wait    seconds to wait for the index to catch up (default 1800)
//     --log     keep the console lines of the run in FILE (default: dropped)
//     --html    the large HTML file (default: the Node.js manual, else generated)
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_database.hpp"
#include "bench_support.hpp"
#include "db/core/connection.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "ingestion/watch/rescan.hpp"
#include "support/free_port.hpp"
#include "util/background_work.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double mib(long kib) { return kib / 1024.0; }

long long indexed_files(const std::string& db_path) {
  auto conn = db::open_connection(db_path);
  if (!conn) return -1;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM file_cache WHERE index_status = 'indexed'");
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int(0);
}

// File i of the folder: mostly notes of one to forty paragraphs, every tenth
// a small table, spread over a hundred folders.
void write_file(const fs::path& vault, int i) {
  const fs::path folder = vault / fmt::format("area{:02}", i % 100);
  if (i % 10 == 9) {
    std::ofstream out(folder / fmt::format("table{:05}.csv", i));
    out << "date,item,amount\n";
    for (int row = 0; row < 20 + i % 50; ++row) out << fmt::format("2026-03-{:02},item {} of {},{}\n", 1 + row % 28, row, i, row * 7 + i);
    return;
  }
  std::ofstream out(folder / fmt::format("note{:05}.md", i));
  out << fmt::format("# Note {}\n\n", i);
  for (int p = 0; p < 1 + (i * 7) % 40; ++p)
    out << fmt::format("Paragraph {} of note {}: the river garden plan for week {} lists {} tasks for the crew.\n\n", p,
                       i, (i + p) % 52, (i * p) % 17);
}

constexpr const char* kNodeManual = "/usr/share/doc/nodejs/api/all.html";

// An HTML manual of about `bytes`, shaped like the Node.js one: sections of
// headings, paragraphs dense with inline code, links and capitalised names,
// lists, tables and code blocks, and a head of styles and scripts. Its text
// is one line of a few megabytes.
void write_manual(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path);
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Manual</title>\n<style>";
  for (int i = 0; i < 400; ++i) out << fmt::format("@media(max-width:{}px){{.w-{}>.t{{float:none;}}}}", 500 + i, i);
  out << "</style><script>const theme = localStorage.getItem('theme');</script></head>\n<body><div id=\"content\">\n";
  std::size_t written = 0;
  for (int section = 0; written < bytes; ++section) {
    std::string html = fmt::format("<section><h2 id=\"s{0}\"><a href=\"#s{0}\">Module {0}</a></h2>\n", section);
    for (int part = 0; part < 12; ++part) {
      html += fmt::format("<h4><code>module{}.method{}(<var>options</var>)</code></h4>\n<ul>", section, part);
      for (int item = 0; item < 4; ++item)
        html += fmt::format("<li><code>option{}</code> <span class=\"type\">&lt;string&gt;</span> The {} of the "
                            "<a href=\"#s{}\">call</a>. <strong>Default:</strong> <code>'{}'</code>.</li>",
                            item, item % 2 ? "name" : "encoding", section, item);
      html += fmt::format("</ul>\n<p>Returns a <code>Promise</code> that settles once the <code>stream{}</code> has "
                          "ended; see <a href=\"#s{}\"><code>stream.finished()</code></a> for the events it waits "
                          "for and the errors it passes on. The objective is a steady developer experience: its "
                          "Readable Stream and Writable Stream classes follow the Web Streams design.</p>\n",
                          part, section);
      html += "<pre><code class=\"language-js\"><span class=\"hljs-keyword\">const</span> { open } = "
              "<span class=\"hljs-built_in\">require</span>(<span class=\"hljs-string\">'node:fs'</span>);\n"
              "<span class=\"hljs-keyword\">await</span> open(<span class=\"hljs-string\">'file.txt'</span>);"
              "</code></pre>\n";
      if (part % 4 == 0) {
        html += "<table><tr><th>Version</th><th>Changes</th></tr>";
        for (int row = 0; row < 3; ++row) html += fmt::format("<tr><td>v{}.0.0</td><td>Added.</td></tr>", row + 10);
        html += "</table>\n";
      }
    }
    html += "</section>\n";
    out << html;
    written += html.size();
  }
  out << "</div></body></html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20'000;
  int wait_s = 1800;
  std::string log = "/dev/null";
  std::error_code missing;
  std::string html = fs::exists(kNodeManual, missing) ? kNodeManual : "generated";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--files=")) files = std::max(1, std::atoi(arg.c_str() + 8));
    if (arg.starts_with("--wait=")) wait_s = std::max(1, std::atoi(arg.c_str() + 7));
    if (arg.starts_with("--log=")) log = arg.substr(6);
    if (arg.starts_with("--html=")) html = arg.substr(7);
  }
  const fs::path base = bench::bench_folder("ingestion-memory");
  const fs::path vault = base / "vault";
  for (int i = 0; i < 100; ++i) fs::create_directories(vault / fmt::format("area{:02}", i));
  for (int i = 0; i < files; ++i) write_file(vault, i);
  const int expected = files + (html == "none" ? 0 : 1);
  if (html == "generated") {
    write_manual(vault / "manual.html", 8'400'000);
  } else if (html != "none") {
    fs::copy_file(html, vault / "manual.html");
  }
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("VELMORANT_MODEL_DOWNLOAD", "0", 1);
  const std::string db_path = bench::fresh_database("ingestion-memory");

  long before_anon = 0, rescan_end = 0;
  long before = 0, peak = 0, at_rest = 0, stopped = 0;
  long long indexed = 0;
  double seconds = 0;
  bool started = false;
  {
    // Console lines (several per file) go to the log, by default nowhere.
    bench::SilencedOutput quiet(true, log);
    before = bench::process_status("VmRSS");
    before_anon = bench::process_status("RssAnon");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    std::atomic<long> at_rescan_end{0};
    ingestion::rescan_completed_hook.set([&] { at_rescan_end = bench::process_status("VmRSS"); });
    const auto start = Clock::now();
    {
      ingestion::FileWatcherService service(static_cast<std::uint16_t>(test_support::free_port()));
      started = service.start(vault.string(), db_path, nullptr).has_value();
      const auto until = start + std::chrono::seconds(wait_s);
      while (started && Clock::now() < until && (indexed = indexed_files(db_path)) < expected)
        std::this_thread::sleep_for(500ms);
      util::wait_for_background_work(std::chrono::seconds(wait_s));
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      indexed = indexed_files(db_path);
      peak = bench::process_status("VmHWM");
      // The work has ended; give the pipeline's own idle steps a moment.
      std::this_thread::sleep_for(2s);
      at_rest = bench::process_status("VmRSS");
    }
    util::wait_for_background_work(60s);
    stopped = bench::process_status("VmRSS");
    rescan_end = at_rescan_end;
    ingestion::rescan_completed_hook.reset();
  }
  fmt::print("ingestion: {} files and the HTML file {} ({}), watcher {}, {} indexed in {:.1f} s\n", files, html,
             html == "none" ? "none" : fmt::format("{:.1f} MB", fs::file_size(vault / "manual.html") / 1e6),
             started ? "running" : "NOT running", indexed, seconds);
  fmt::print("resident memory before:          {:8.1f} MiB  (anonymous {:.1f} MiB)\n", mib(before), mib(before_anon));
  fmt::print("peak while indexing:             {:8.1f} MiB\n", mib(peak));
  fmt::print("as the first scan ended:          {:8.1f} MiB\n", mib(rescan_end));
  fmt::print("after, the watcher idle:         {:8.1f} MiB  (+{:.1f} MiB over before)\n", mib(at_rest),
             mib(at_rest - before));
  fmt::print("after the watcher stopped:       {:8.1f} MiB  (+{:.1f} MiB; anonymous {:.1f} MiB, file-backed {:.1f} MiB, "
             "{} threads)\n",
             mib(stopped), mib(stopped - before), mib(bench::process_status("RssAnon")),
             mib(bench::process_status("RssFile")), bench::process_status("Threads"));
  // What the allocator's free pages, and the database's idle connections
  // (their page caches, and the free space between them) hold of that.
  ::malloc_trim(0);
  const long trimmed = bench::process_status("VmRSS");
  db::close_idle_connections();
  ::malloc_trim(0);
  const long without_connections = bench::process_status("VmRSS");
  fmt::print("  the allocator trimmed:         {:8.1f} MiB\n", mib(trimmed));
  fmt::print("  and the idle connections closed: {:6.1f} MiB  (anonymous {:.1f} MiB)\n", mib(without_connections),
             mib(bench::process_status("RssAnon")));
  return indexed == expected ? 0 : 1;
}
