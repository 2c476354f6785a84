// search_memory's replies, byte for byte, against the replies recorded in
// tests/fixtures/search_replies/replies.txt: a table of queries over a small
// vault, run once, then again after files changed on disk and in the store
// (a file rewritten and indexed again, one gone from disk, one gone from the
// store, one only touched), so nothing kept between searches may answer for
// a file that changed. Run with VELMORANT_RECORD_SEARCH_REPLIES=1 to write
// the recording anew when a reply is meant to change.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "connector_fixture.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kRecording = fs::path(VELMORANT_SOURCE_DIR) / "tests/fixtures/search_replies/replies.txt";

struct Query {
  const char* label;
  const char* arguments;
};

// Keyword mode throughout: the vector stage would depend on the embedding
// model at hand.
const Query kQueries[] = {
    {"several chunks per file", R"({"query":"harbor","mode":"keyword"})"},
    {"text form", R"({"query":"harbor","mode":"keyword","format":"text"})"},
    {"paged", R"({"query":"harbor lantern","mode":"keyword","limit":2,"offset":1})"},
    {"paged text", R"({"query":"harbor lantern","mode":"keyword","limit":3,"offset":2,"response_format":"text"})"},
    {"past the end", R"({"query":"harbor","mode":"keyword","offset":50})"},
    {"past the end text", R"({"query":"harbor","mode":"keyword","offset":50,"format":"text"})"},
    {"type filter", R"({"query":"harbor ledger","mode":"keyword","document_type":"PDF"})"},
    {"source filter", R"({"query":"harbor","mode":"keyword","source_file":"NOTES"})"},
    {"date window", R"({"query":"harbor ledger lantern","mode":"keyword","date_from":"2024-02-01","date_to":"2024-03-31"})"},
    {"derived only", R"({"query":"harbor","mode":"keyword","provenance":"derived"})"},
    {"derived too", R"({"query":"harbor","mode":"keyword","include_derived":true})"},
    {"older path form and no source", R"({"query":"quillon","mode":"keyword"})"},
    {"a person", R"({"query":"ada","mode":"keyword"})"},
    {"a person as text", R"({"query":"ada","mode":"keyword","format":"text"})"},
    {"part of a word", R"({"query":"harb","mode":"keyword"})"},
    {"pay words", R"({"query":"salary ledger","mode":"keyword"})"},
    {"nothing", R"({"query":"xylograph","mode":"keyword"})"},
    {"nothing as text", R"({"query":"xylograph","mode":"keyword","format":"text"})"},
};

class SearchReplies : public mcp_test::ConnectorTest {
 protected:
  void SetUp() override {
    // A fixed zone with an offset, so the local times in the replies are the
    // same on every machine.
    tz_ = std::make_unique<test_support::ScopedEnv>("TZ", "XST-05:30");
    ::tzset();
    ConnectorTest::SetUp();
    grant(kAgent, true);
    vault_ = dir_ / "vault";
  }
  void TearDown() override {
    ConnectorTest::TearDown();
    tz_.reset();
    ::tzset();
  }

  // A file on disk with the given modification time (seconds and nanoseconds).
  void write_file(const std::string& name, std::time_t seconds, long nanos) {
    const fs::path path = vault_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << name;
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  std::string stored(const std::string& name) { return (vault_ / name).string(); }
  void chunk(const std::string& id, const std::string& content, const std::string& source, int day) {
    exec("INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('" + id + "', '" + content +
         "', " + (source.empty() ? std::string("NULL") : "'" + source + "'") + ", '2024-05-" +
         (day < 10 ? "0" : "") + std::to_string(day) + " 10:00:00')");
  }

  // Every query's reply body, the test folder written as <dir>.
  std::vector<std::pair<std::string, std::string>> replies(const std::string& round) {
    std::vector<std::pair<std::string, std::string>> out;
    int id = 0;
    for (const Query& q : kQueries) {
      auto r = rpc(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                       R"(,"method":"tools/call","params":{"name":"search_memory","arguments":)" + q.arguments + "}}",
                   {{"User-Agent", kAgent}});
      EXPECT_EQ(r.status, 200) << q.label;
      std::string body = r.body;
      const std::string dir = dir_.path().string();
      for (auto at = body.find(dir); at != std::string::npos; at = body.find(dir, at)) body.replace(at, dir.size(), "<dir>");
      out.emplace_back(round + ": " + q.label, std::move(body));
    }
    return out;
  }

  static constexpr const char* kAgent = "replies-agent/1.0";
  std::unique_ptr<test_support::ScopedEnv> tz_;
  fs::path vault_;
};

TEST_F(SearchReplies, RepliesStayAsRecordedWhileFilesChange) {
  const std::time_t jan = 1704103200, feb = 1707000000, mar = 1710000000, jun = 1717200000;
  write_file("notes/harbor-notes.md", feb, 123456789);
  write_file("reports/q3-report.pdf", mar, 0);
  write_file("mail/email-from-ada.txt", jan, 500000000);
  write_file("ada-resume.pdf", feb, 250000);
  write_file("calls/meeting-transcript.txt", mar, 1000);
  write_file("budget.xlsx", jan, 0);
  write_file("derived/summary.md", feb, 0);
  write_file("legacy.md", jun, 0);

  struct Chunk {
    const char* id;
    const char* content;
    std::string source;  // empty: none
  };
  const Chunk chunks[] = {
      {"n1", "harbor lantern at dusk", stored("notes/harbor-notes.md")},
      {"n2", "the harbor master keeps a ledger", stored("notes/harbor-notes.md")},
      {"n3", "lantern oil and rope", stored("notes/harbor-notes.md")},
      {"r1", "harbor fees in the ledger", stored("reports/q3-report.pdf")},
      {"r2", "harbor harbor harbor totals", stored("reports/q3-report.pdf")},
      {"e1", "ada wrote about the harbor lantern", stored("mail/email-from-ada.txt")},
      {"a1", "ada lovelace engineer", stored("ada-resume.pdf")},
      {"a2", "ada salary expectations and ledger", stored("ada-resume.pdf")},
      {"a3", "ada references", stored("ada-resume.pdf")},
      {"t1", "harbor call with the lantern team", stored("calls/meeting-transcript.txt")},
      {"b1", "harbor budget ledger salary", stored("budget.xlsx")},
      {"d1", "harbor summary written by the assistant", stored("derived/summary.md")},
      {"l1", "quillon in the older path form", (vault_ / "./legacy.md").string()},
      {"l2", "quillon again", stored("legacy.md")},
      {"s1", "quillon without a source", ""},
      {"g1", "harbor ghost never on disk", stored("ghost.md")},
  };
  int day = 0;
  for (const Chunk& c : chunks) chunk(c.id, c.content, c.source, ++day);
  exec("INSERT INTO document_provenance (source_file, provenance, set_by) VALUES ('" + stored("derived/summary.md") +
       "', 'derived', 'test')");
  exec("INSERT INTO entities (entity_id, entity_type, display_name) VALUES ('person:ada', 'Person', 'Ada Lovelace')");

  auto got = replies("first");

  // The notes are rewritten and indexed again as four chunks; the report
  // leaves the disk but not the store; the transcript leaves the store but
  // not the disk; the budget is only touched.
  exec("DELETE FROM embeddings WHERE source_file = '" + stored("notes/harbor-notes.md") + "'");
  write_file("notes/harbor-notes.md", jun, 999);
  for (const char* content : {"lantern first now", "harbor second", "harbor ledger third", "harbor lantern fourth"}) {
    ++day;
    chunk("n" + std::to_string(day - 13), content, stored("notes/harbor-notes.md"), day);
  }
  fs::remove(vault_ / "reports/q3-report.pdf");
  exec("DELETE FROM embeddings WHERE source_file = '" + stored("calls/meeting-transcript.txt") + "'");
  write_file("budget.xlsx", mar, 42);

  auto again = replies("second");
  got.insert(got.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));

  if (const char* record = std::getenv("VELMORANT_RECORD_SEARCH_REPLIES"); record && std::string(record) == "1") {
    fs::create_directories(kRecording.parent_path());
    std::ofstream out(kRecording);
    for (const auto& [label, body] : got) out << label << '\t' << body << '\n';
    GTEST_SKIP() << "recorded " << kRecording;
  }
  std::ifstream in(kRecording);
  ASSERT_TRUE(in) << kRecording;
  std::vector<std::pair<std::string, std::string>> recorded;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    recorded.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  ASSERT_EQ(recorded.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, recorded[i].first);
    EXPECT_EQ(got[i].second, recorded[i].second) << got[i].first;
  }
}

}  // namespace
