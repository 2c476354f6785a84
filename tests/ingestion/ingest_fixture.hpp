#pragma once
// A database, a vault folder and a recorder of UI events for the tests of
// ingestion's pipeline. Model downloads are off, so chunks get the digest
// vectors and no test touches the network.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.hpp"
#include "platform/app_handle.hpp"
#include "platform/current_paths.hpp"
#include "support/db_fixture.hpp"
#include "support/test_support.hpp"
#include "util/background_work.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"

namespace ingest_test {

// A PDF of `pages` pages that all draw `content` (one content stream, stored
// deflated when asked) with Helvetica as /F1.
inline std::string pdf_of_pages(const std::string& content, std::size_t pages, bool deflate = false) {
  std::string stream = content;
  std::string filter;
  if (deflate) {
    uLongf size = compressBound(content.size());
    stream.assign(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
                  content.size(), 9) != Z_OK)
      throw std::runtime_error("deflate");
    stream.resize(size);
    filter = " /Filter /FlateDecode";
  }
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) kids += (i ? " " : "") + std::to_string(5 + i) + " 0 R";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      "<< /Length " + std::to_string(stream.size()) + filter + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  for (std::size_t i = 0; i < pages; ++i)
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R /Resources << /Font << /F1 4 0 R >> "
        ">> >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A one-page PDF whose page draws `content`.
inline std::string pdf_of_page(const std::string& content, bool deflate = false) {
  return pdf_of_pages(content, 1, deflate);
}

// About `bytes` of text operators, each line of words set at a place of its
// own on the page (so poppler keeps every character).
inline std::string crowded_page(std::size_t bytes) {
  std::string content = "BT /F1 12 Tf\n";
  for (unsigned i = 0; content.size() < bytes; ++i)
    content += "1 0 0 1 " + std::to_string(20 + (i * 7) % 500) + " " + std::to_string(20 + (i * 13) % 750) +
               " Tm (the river garden report covers the quarter budget) Tj\n";
  return content + "ET\n";
}

// A small file (under 100 kB) that keeps its reader busy for a minute or
// two in little memory: a hundred pages that each draw one crowded page.
inline std::string slow_pdf() { return pdf_of_pages(crowded_page(1'000'000), 100, true); }

// The PDF readers running now that `parent` started (ended ones left out).
inline std::vector<pid_t> pdf_readers_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name is cut to 15 bytes.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != "velmorant-pdf-t") continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state != 'Z' && state != 'X' && ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Whether the PDF reader `pid` still runs, whoever its parent is now.
inline bool pdf_reader_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat.find("(velmorant-pdf-t)") != std::string::npos &&
         stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A one-page PDF whose text layer holds each given line (none: a page
// without text).
inline std::string make_pdf(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 12 Tf 72 720 Td 14 TL";
  for (const auto& line : lines) content += " (" + line + ") Tj T*";
  content += " ET";
  return pdf_of_page(content);
}

// Collects every event the application handle emits, from any thread.
class EventRecorder {
 public:
  explicit EventRecorder(const platform::AppHandlePtr& app) {
    app->set_event_sink([this](const std::string& name, const util::Json& payload) {
      std::function<void(const util::Json&)> hook;
      {
        util::MutexLock lock(mutex_);
        events_.push_back({name, payload});
        hook = on_event_;
      }
      if (hook) hook(payload);
    });
  }
  std::vector<std::pair<std::string, util::Json>> all() const {
    util::MutexLock lock(mutex_);
    return events_;
  }
  // "ingestion-status" payloads of one file, in order.
  std::vector<util::Json> status_of(const std::string& path) const {
    std::vector<util::Json> out;
    for (const auto& [name, payload] : all())
      if (name == "ingestion-status" && payload.value("file_path", "") == path) out.push_back(payload);
    return out;
  }
  // The status texts of one file's events, progress lines left out.
  std::vector<std::string> outcomes_of(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& e : status_of(path)) {
      const std::string status = e["status"];
      if (status == "processing" && e["progress_message"] != "Starting ingestion...") continue;
      out.push_back(status == "processing" ? "processing" : status);
    }
    return out;
  }
  void on_event(std::function<void(const util::Json&)> hook) {
    util::MutexLock lock(mutex_);
    on_event_ = std::move(hook);
  }
  void clear() {
    util::MutexLock lock(mutex_);
    events_.clear();
  }

 private:
  mutable util::Mutex mutex_;
  std::vector<std::pair<std::string, util::Json>> events_ GUARDED_BY(mutex_);
  std::function<void(const util::Json&)> on_event_ GUARDED_BY(mutex_);
};

// Polls `done` every 20 ms for up to `limit`; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class IngestTest : public test_support::DbTest {
 protected:
  IngestTest() : recorder_(app_) {
    std::filesystem::create_directories(vault_);
  }
  // Rescans and debounce workers run detached; the test's folder and the
  // process must outlive them.
  ~IngestTest() override { EXPECT_TRUE(util::wait_for_background_work(std::chrono::seconds(60))); }
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(db_path_).has_value());
    platform::set_current_paths(db_path_, vault_.string());
  }

  std::string write(const std::string& relative, const std::string& content) {
    const auto path = vault_ / relative;
    std::filesystem::create_directories(path.parent_path());
    test_support::write_all(path, content);
    return path.string();
  }

  std::string count(const std::string& sql) { return scalar(sql); }
  std::string chunks_of(const std::string& path) {
    return scalar("SELECT COUNT(*) FROM embeddings WHERE source_file = '" + path + "'");
  }
  // The file-cache status of a path, "<none>" without a row.
  std::string cache_status(const std::string& path) {
    return scalar("SELECT COALESCE(MAX(index_status), '<none>') FROM file_cache WHERE file_path = '" + path + "'");
  }
  // Runs `body` with the console captured into out_ and err_.
  template <typename F>
  void captured(F&& body) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    body();
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
  }
  std::string all_content_of(const std::string& path) {
    return scalar("SELECT COALESCE(group_concat(content, '|'), '') FROM embeddings WHERE source_file = '" + path +
                  "'");
  }

  test_support::ScopedEnv no_download_{"VELMORANT_MODEL_DOWNLOAD", "0"};
  test_support::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  std::filesystem::path vault_ = dir_ / "vault";
  platform::AppHandlePtr app_ = std::make_shared<platform::AppHandle>();
  EventRecorder recorder_;
  std::string out_, err_;
};

}  // namespace ingest_test
