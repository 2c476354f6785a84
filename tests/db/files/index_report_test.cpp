// The index status report and the duplicate-file report.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "db/files/duplicates.hpp"
#include "db/files/file_cache.hpp"
#include "db/files/index_status.hpp"
#include "db/files/watch_roots.hpp"
#include "support/index_fixture.hpp"
#include "vault/file_kinds.hpp"
#include "vault/fingerprint.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::IndexTest;
using test_support::write_all;
using util::Json;

class IndexStatusTest : public IndexTest {};

// A fresh index already counts one entity. Comparing the serialized text pins the key order and
// the absence of the okf_ keys as well as the values.
TEST_F(IndexStatusTest, EmptyDatabaseIsHealthyWithoutOkfKeys) {
  auto report = db::index_status(db_path_);
  ASSERT_TRUE(report.has_value()) << report.error().detail;
  EXPECT_EQ(util::dump_json(*report),
            R"({"watch_roots":[],"indexed_files":0,"total_chunks":0,"entities":1,"graph_triples":0,)"
            R"("vault_files_on_disk":0,"pending_count":0,"files_pending_index_sample":[],"truncated":false,)"
            R"("skipped_count":0,"files_skipped_index_sample":[],"skipped_truncated":false,"status":"healthy"})");
}

// A chunk makes a supported file indexed, a skip record matching its present time and size makes
// it skipped, and otherwise it is pending. Ignored and unsupported files stay out of the counts.
TEST_F(IndexStatusTest, IndexedSkippedAndPendingFiles) {
  const fs::path vault = dir_ / "vault";
  fs::create_directories(vault / "node_modules");
  fs::create_directories(vault / "sub");
  // 25 files exceed the sample limit of 20 checked below, and the zero padding (p00 to p24) makes
  // text order follow number order.
  for (int i = 0; i < 25; ++i) write_all(vault / ("p" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt"), "x");
  write_all(vault / "node_modules" / "x.md", "x");  // ignored folder
  write_all(vault / "photo.jpeg", "x");             // unsupported
  write_all(vault / "README", "x");                 // no extension: unsupported too
  write_all(vault / ".md", "x");                    // a hidden name, not an extension
  write_all(vault / "indexed.md", "x");
  write_all(vault / "sub" / "Notes.MD", "---\ntitle: n\n");
  write_all(vault / "space.md", "--- \n");
  write_all(vault / "skipped.pdf", "x");
  write_all(vault / "changed.pdf", "x");
  write_all(vault / "nosize.pdf", "x");
  ASSERT_TRUE(db::add_watch_root(db_path_, vault.string()).has_value());
  // Plain SQL, because add_watch_root refuses a folder that does not exist. The disabled root must
  // drop out of the report, while the enabled one is listed without its folder.
  exec("INSERT INTO watch_roots (root_id, enabled) VALUES ('" + (dir_ / "off").string() + "', 0), ('" +
       (dir_ / "gone").string() + "', 1)");
  add_chunk("c", "x", (vault / "indexed.md").string());
  add_chunk("c2", "x", (vault / "sub" / "Notes.MD").string());
  add_chunk("c3", "x", (vault / "space.md").string());
  const auto fp = vault::file_fingerprint((vault / "skipped.pdf").string());
  ASSERT_TRUE(db::mark_file_skipped(db_path_, (vault / "skipped.pdf").string(), fp.last_modified, fp.size, "Scanned").has_value());
  // One byte more than the real size makes this skip record stale, so the file is pending again.
  const auto fp2 = vault::file_fingerprint((vault / "changed.pdf").string());
  ASSERT_TRUE(db::mark_file_skipped(db_path_, (vault / "changed.pdf").string(), fp2.last_modified, fp2.size + 1, "r").has_value());
  // The status says skipped, but with no size and a time of 'x' the row can't match the file on
  // disk, which stays pending.
  exec("INSERT INTO file_cache (file_path, last_modified, index_status) VALUES ('" + (vault / "nosize.pdf").string() +
       "', 'x', 'skipped')");

  auto report = db::index_status(db_path_);
  ASSERT_TRUE(report.has_value()) << report.error().detail;
  const Json& r = *report;
  EXPECT_EQ(r["watch_roots"], Json::array({vault.string(), (dir_ / "gone").string()}));
  // 25 text files, three markdown files and three PDFs. Without the three indexed files and the
  // one valid skip, 31 - 3 - 1 = 27 are pending.
  EXPECT_EQ(r["vault_files_on_disk"], 25 + 3 + 3);
  EXPECT_EQ(r["pending_count"], 27);
  ASSERT_EQ(r["files_pending_index_sample"].size(), 20u);
  EXPECT_EQ(r["files_pending_index_sample"][0], (vault / "changed.pdf").string());
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["status"], "pending_index");
  EXPECT_EQ(r["skipped_count"], 1);
  EXPECT_EQ(util::dump_json(r["files_skipped_index_sample"]),
            R"([{"path":")" + (vault / "skipped.pdf").string() + R"(","filename":"skipped.pdf","reason":"Scanned"}])");
  EXPECT_EQ(r["okf_bundle_detected"], false);  // the bundle test wants the exact extension "md"
  // Notes.MD opens with exactly three dashes and is the concept file; space.md has a blank after
  // them and counts as regular. Together 1 + 30 gives the 31 files on disk.
  EXPECT_EQ(r["okf_concept_files"], 1);
  EXPECT_EQ(r["regular_files"], 30);
}

// The system's own files in the vault (profile.md, the facts file and its
// marker, the task and outcome mirrors) never wait for the index and never
// make the vault a concept bundle; a concept file of the user's does.
TEST_F(IndexStatusTest, TheSystemsOwnFilesAreNeitherPendingNorABundle) {
  const fs::path vault = dir_ / "vault";
  fs::create_directories(vault / "tasks");
  fs::create_directories(vault / "outcomes");
  // With this front matter each of the five files below could pass for a concept file by content,
  // so it takes their names and places in the vault to tell them apart.
  const std::string front = "---\ntype: x\n---\nbody\n";
  for (const char* own : {"profile.md", "facts.md", ".facts.md.exported", "tasks/water-plants-1a2b.md",
                          "outcomes/interview_2026-12-01.md"})
    write_all(vault / own, front);
  write_all(vault / "letter.md", "Dear Jane");
  add_chunk("c", "x", (vault / "letter.md").string());
  ASSERT_TRUE(db::add_watch_root(db_path_, vault.string()).has_value());

  auto report = db::index_status(db_path_);
  ASSERT_TRUE(report.has_value()) << report.error().detail;
  EXPECT_EQ((*report)["status"], "healthy") << util::dump_json(*report);
  EXPECT_EQ((*report)["pending_count"], 0);
  EXPECT_EQ((*report)["skipped_count"], 0);
  // The key is left out altogether here. In the test above a concept file exists without making a
  // bundle, and the key is there with false.
  EXPECT_FALSE(report->contains("okf_bundle_detected")) << util::dump_json(*report);
  EXPECT_FALSE(vault::okf_sync::vault_has_okf_bundle(vault.string()));

  // A file of the user's under the same names, one level down, is the user's.
  fs::create_directories(vault / "people" / "tasks");
  write_all(vault / "people" / "tasks" / "jane.md", front);
  add_chunk("c2", "x", (vault / "people" / "tasks" / "jane.md").string());
  EXPECT_TRUE(vault::okf_sync::vault_has_okf_bundle(vault.string()));
  report = db::index_status(db_path_);
  ASSERT_TRUE(report.has_value()) << report.error().detail;
  EXPECT_EQ((*report)["okf_bundle_detected"], true);
  EXPECT_EQ((*report)["okf_concept_files"], 1);
}

class DuplicatesTest : public IndexTest {
 protected:
  // Writes the file and adds its chunk rows, which put it in the inventory. The relative path in
  // the chunk ids keeps them apart between files.
  std::string file(const std::string& rel, const std::string& content, int chunks = 1) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    write_all(p, content);
    for (int i = 0; i < chunks; ++i) add_chunk(rel + std::to_string(i), "x", p.string());
    return p.string();
  }
  // The budget is the number of bytes that may be read for hashing. A failure is recorded with
  // EXPECT, since gtest's ASSERT macros don't work in a function that returns a value.
  Json run(std::uint64_t budget) {
    auto r = db::duplicates::find_duplicate_files(db_path_, budget);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
    return r ? *r : Json();
  }
};

TEST_F(DuplicatesTest, EmptyInventory) {
  const Json r = run(1024);
  EXPECT_EQ(util::dump_json(r["summary"]),
            R"({"indexed_files":0,"present_on_disk":0,"missing_on_disk":0,"identical_groups":0,"redundant_copies":0,)"
            R"("redundant_bytes":0,"chunks_in_redundant_copies":0,"identical_groups_by_roots":{},"diverged_groups":0,)"
            R"("not_verified_over_budget":0,"unreadable":0,"diverged_groups_not_verified":0,"complete":true})");
  EXPECT_EQ(r["notes"].size(), 3u);
  EXPECT_EQ(r["identical_groups"], Json::array());
}

TEST_F(DuplicatesTest, IdenticalAndDivergedGroupsWithinTheBudgetReusingCachedHashes) {
  fs::create_directories(dir_ / "docs");
  fs::create_directories(dir_ / "work");
  ASSERT_TRUE(db::add_watch_root(db_path_, (dir_ / "docs").string()).has_value());
  ASSERT_TRUE(db::add_watch_root(db_path_, (dir_ / "work").string()).has_value());
  file("docs/a.txt", "0123456789", 4);
  file("docs/b.txt", "0123456789", 7);
  file("work/c.txt", "0123456789", 5);
  file("docs/d.txt", "abcdefghij", 1);      // same size, other content
  file("docs/unique.txt", "only one of this size");
  file("docs/old/report.docx", "AAAA-report");
  file("work/Old/Report.docx", "BBBBB-report-longer");
  file("outside/old/report.docx", "AAAA-report");
  file("docs/e1/empty.txt", "");
  file("work/e1/empty.txt", "");
  // This file is never written, so it counts as indexed (10 written + 1 = 11) and as missing on
  // disk.
  add_chunk("gone", "x", (dir_ / "docs" / "gone.txt").string());

  const Json r = run(1 << 20);
  const Json& s = r["summary"];
  EXPECT_EQ(s["indexed_files"], 11);
  EXPECT_EQ(s["missing_on_disk"], 1);
  EXPECT_EQ(r["missing_on_disk_sample"], Json::array({(dir_ / "docs" / "gone.txt").string()}));
  EXPECT_EQ(s["identical_groups"], 2);
  EXPECT_EQ(s["redundant_copies"], 3);
  // Two spare copies of 10 bytes and one spare report of 11. The two empty files form no group.
  EXPECT_EQ(s["redundant_bytes"], 20 + 11);
  // The copy with the most chunks is not counted as redundant: b.txt has 7, which leaves 4 from
  // a.txt, 5 from c.txt and 1 from one of the equal reports.
  EXPECT_EQ(s["chunks_in_redundant_copies"], 4 + 5 + 1);
  EXPECT_EQ(s["complete"], true);
  const Json& first = r["identical_groups"][0];
  EXPECT_EQ(first["size_bytes"], 10);
  EXPECT_EQ(first["copies"], 3);
  EXPECT_EQ(first["files"][0]["path"], (dir_ / "docs" / "a.txt").string());
  EXPECT_EQ(first["files"][2]["root"], (dir_ / "work").string());
  const std::string docs = (dir_ / "docs").string(), work = (dir_ / "work").string();
  // Each key joins the distinct root labels of a group in text order, so docs is named once
  // although it holds both a.txt and b.txt.
  EXPECT_EQ(util::dump_json(s["identical_groups_by_roots"]),
            "{\"" + std::string("(outside any root) + ") + docs + "\":1,\"" + docs + " + " + work + "\":1}");
  ASSERT_EQ(r["diverged_groups"].size(), 1u);
  const Json& diverged = r["diverged_groups"][0];
  // The group name is the parent folder and file name in lower case, which brings in
  // Old/Report.docx from work.
  EXPECT_EQ(diverged["name"], "old/report.docx");
  std::map<std::string, int> variant;
  for (const auto& f : diverged["files"]) variant[f["path"]] = f["variant"];
  EXPECT_EQ(diverged["files"][0]["variant"], 1);
  EXPECT_EQ(variant[(dir_ / "docs/old/report.docx").string()], variant[(dir_ / "outside/old/report.docx").string()]);
  EXPECT_NE(variant[(dir_ / "docs/old/report.docx").string()], variant[(dir_ / "work/Old/Report.docx").string()]);
  // Hashing is limited to files that share a non-zero size: four of 10 bytes and two of 11. The
  // 19-byte report and the 21-byte unique.txt are told apart by size alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_content_hashes"), 6);

  // Budget 0: everything comes from the cache, nothing is read.
  const Json cached = run(0);
  EXPECT_EQ(cached["summary"], s);
  // A changed file misses its cached row; with no budget it stays unverified.
  write_all(dir_ / "docs" / "d.txt", "ABCDEFGHIJ");
  // The new text is just as long as the old, so the time must reveal the change. An hour ahead is
  // clear of any coarse file system clock.
  fs::last_write_time(dir_ / "docs" / "d.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  const Json stale = run(0);
  EXPECT_EQ(stale["summary"]["not_verified_over_budget"], 1);
  EXPECT_EQ(stale["summary"]["complete"], false);
  EXPECT_EQ(run(10)["summary"]["complete"], true);  // exactly its size fits
}

TEST_F(DuplicatesTest, BudgetIsSpentOnTheSmallestSizesFirstAndRunsContinue) {
  file("a/x1", "1111", 1);
  file("a/x2", "1111", 1);
  file("b/y1", "22222222", 1);
  file("b/y2", "22222223", 1);
  // Eight bytes pay for x1 and x2 at 4 each and complete their group; both 8-byte files are left
  // over.
  const Json partial = run(8);
  EXPECT_EQ(partial["summary"]["not_verified_over_budget"], 2);
  EXPECT_EQ(partial["summary"]["identical_groups"], 1);
  // The first run's hashes are reused, so 2 * 8 = 16 is enough where reading all four files would
  // take 24.
  const Json next = run(16);
  EXPECT_EQ(next["summary"]["not_verified_over_budget"], 0);
  EXPECT_EQ(next["summary"]["complete"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_content_hashes"), 4);
}

// The deepest matching root wins whatever its place in the list and comes back as written,
// trailing slash included. /data/docs differs from /data/Docs by case and falls to /data; Docs2
// merely starts with the same letters as Docs.
TEST(DuplicateRoots, RootForPathComparesWholeComponentsExactly) {
  const std::vector<std::string> roots = {"/data/Docs", "/data/Docs/sub/", "/data"};
  EXPECT_EQ(db::duplicates::root_for_path(roots, "/data/Docs/a.txt"), "/data/Docs");
  EXPECT_EQ(db::duplicates::root_for_path(roots, "/data/Docs/sub/a.txt"), "/data/Docs/sub/");
  EXPECT_EQ(db::duplicates::root_for_path(roots, "/data/docs/a.txt"), "/data");
  EXPECT_EQ(db::duplicates::root_for_path({"/data/Docs"}, "/data/Docs2/a.txt"), std::nullopt);
  EXPECT_EQ(db::duplicates::root_label_for_path({}, "/x"), "(outside any root)");
}

}  // namespace
