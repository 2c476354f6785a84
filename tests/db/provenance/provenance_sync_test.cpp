// Document provenance between devices: the served rows and the merge's
// precedence, on a real encrypted database.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/provenance/provenance_sync.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

namespace {

using util::Json;

class ProvenanceSyncTest : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(db_path_));
    std::filesystem::create_directories(root_ + "/docs");
  }
  void mark(const std::string& file, const std::string& provenance, const char* set_at) {
    auto conn = open();
    auto stmt = conn.prepare("INSERT INTO document_provenance (source_file, provenance, set_by, set_at) VALUES (?, ?, 'me', ?)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, file));
    ASSERT_TRUE(stmt->bind(2, provenance));
    if (set_at) ASSERT_TRUE(stmt->bind(3, std::string(set_at)));
    else ASSERT_TRUE(stmt->bind(3, db::Null{}));
    ASSERT_TRUE(stmt->run());
  }
  std::string stored(const std::string& file) {
    return scalar("SELECT provenance || '|' || COALESCE(set_by, '-') || '|' || set_at FROM document_provenance WHERE "
                  "source_file = '" + file + "'");
  }
  std::string root_ = (dir_ / "vault").string();
};

TEST_F(ProvenanceSyncTest, ServedRowsArePathsUnderTheRootWithNormalisedTimes) {
  mark(root_ + "/docs/a.md", "derived", "2024-05-01 10:00:00");
  mark("/elsewhere/b.md", "source", nullptr);
  auto rows = db::list_document_provenance(db_path_, root_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Ordered by the stored source file: "/elsewhere" sorts before the root.
  EXPECT_EQ((*rows)[0]["relative_path"], "/elsewhere/b.md");
  EXPECT_EQ((*rows)[0]["set_at"].get<std::string>().size(), 24u);  // served time, RFC 3339 with ms and Z
  EXPECT_EQ(util::dump_json((*rows)[1]),
            R"({"relative_path":"docs/a.md","provenance":"derived","set_by":"me","set_at":"2024-05-01T10:00:00.000Z"})");
}

TEST_F(ProvenanceSyncTest, MergeRules) {
  const std::string a = root_ + "/docs/a.md", b = root_ + "/docs/b.md", c = root_ + "/docs/c.md";
  mark(a, "source", "2024-05-01T10:00:00.000Z");
  mark(b, "derived", "2024-05-01T10:00:00.000Z");
  mark(c, "derived", "2024-05-01T10:00:00.000Z");
  const auto row = [](const char* path, Json provenance, Json set_at) {
    Json r = {{"relative_path", path}, {"set_by", "peer"}};
    if (!provenance.is_null()) r["provenance"] = provenance;
    if (!set_at.is_null()) r["set_at"] = set_at;
    return r;
  };
  auto written = db::merge_document_provenance(
      db_path_, root_,
      {row("docs/a.md", "derived", "2024-05-01 10:00:00"),        // local source yields to peer derived at the same time
       row("docs/b.md", "source", "2024-05-01T10:00:00.000Z"),    // local derived keeps its mark at the same time
       row("docs/c.md", "derived", "2024-05-02T00:00:00.000Z"),   // the same mark, later: rewritten
       row("docs/new.md", nullptr, nullptr),                      // no mark: derived; no time: empty
       row("docs/bad.md", "Source", "2024-05-02T00:00:00.000Z"),  // unknown mark
       row("../x.md", "source", "2024-05-02T00:00:00.000Z"),      // outside the root
       row("/etc/passwd", "source", "2024-05-02T00:00:00.000Z"),  // absolute
       {{"relative_path", 5}}});
  ASSERT_TRUE(written) << written.error().detail;
  EXPECT_EQ(*written, 3u);  // a, c and new.md
  EXPECT_EQ(stored(a), "derived|peer|2024-05-01T10:00:00.000Z");
  EXPECT_EQ(stored(b), "derived|me|2024-05-01T10:00:00.000Z");
  EXPECT_EQ(stored(c), "derived|peer|2024-05-02T00:00:00.000Z");
  EXPECT_EQ(stored(root_ + "/docs/new.md"), "derived|peer|");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM document_provenance"), "4");

  // Two rows for one file are both compared with the row as it was before
  // the merge; the later written wins.
  auto twice = db::merge_document_provenance(db_path_, root_,
                                             {row("docs/b.md", "source", "2024-06-01T00:00:00.000Z"),
                                              row("./docs/b.md", "derived", "2024-05-15T00:00:00.000Z")});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, 2u);
  EXPECT_EQ(stored(b), "derived|peer|2024-05-15T00:00:00.000Z");
}

}  // namespace
