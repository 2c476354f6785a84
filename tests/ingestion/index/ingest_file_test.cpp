#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/core/connection.hpp"
#include "db/files/file_cache.hpp"
#include "db/graph/timeline.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "ingestion/zip_writer.hpp"
#include "support/small_disk.hpp"
#include "vault/fingerprint.hpp"

namespace {

using namespace ingestion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class IngestFileTest : public ingest_test::IngestTest {
 protected:
  void ingest(const std::string& path) { captured([&] { ingest_or_update_file(path, db_path_, app_); }); }
  void changed(const std::string& path) { captured([&] { handle_path_change(path, db_path_, app_); }); }

  // The chunk counts of `path` that another thread reads, statement by
  // statement, while `change` runs; the change starts once it has read once.
  std::vector<std::string> counts_during(const std::string& path, const std::function<void()>& change) {
    std::atomic<bool> done{false}, started{false};
    std::vector<std::string> seen;
    std::thread reader([&] {
      while (!done.load()) {
        seen.push_back(chunks_of(path));
        started = true;
      }
    });
    while (!started.load()) std::this_thread::yield();
    change();
    done = true;
    reader.join();
    return seen;
  }
};

TEST_F(IngestFileTest, NewFileIsIngestedOnceThenOnlyRelinked) {
  const std::string path = write("notes.md", "Some notes about the garden.\n");
  ingest(path);
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Ingesting or updating changed file: " + path + "\n"));
  EXPECT_EQ(chunks_of(path), "1");
  EXPECT_EQ(cache_status(path), "indexed");
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "completed"));
  EXPECT_EQ(util::dump_json(recorder_.status_of(path).back()),
            "{\"file_path\":\"" + path +
                "\",\"status\":\"completed\",\"error\":null,\"chunks_count\":1,\"progress_message\":null}");
  EXPECT_EQ(scalar("SELECT content FROM timeline_events WHERE event_type = 'File_Added'"), "Indexed notes.md (1 chunk)");

  recorder_.clear();
  ingest(path);
  EXPECT_EQ(out_, "[Velmorant] Skipping unmodified cached file: " + path + "\n");
  EXPECT_THAT(recorder_.status_of(path),
              ElementsAre(util::Json::parse("{\"file_path\":\"" + path +
                                            "\",\"status\":\"skipped\",\"error\":null,\"chunks_count\":null,"
                                            "\"progress_message\":null}")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_events"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "1");
}

TEST_F(IngestFileTest, ChangedAndStaleFilesAreIngestedAgain) {
  const std::string path = write("notes.txt", "First version.");
  ingest(path);
  write("notes.txt", "Second version, longer than the first.");
  ingest(path);
  EXPECT_EQ(all_content_of(path), "Second version, longer than the first.");

  // A cache row whose chunks are gone is stale.
  exec("DELETE FROM embeddings");
  ingest(path);
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Stale cache entry (no embeddings) — re-ingesting: " + path + "\n"));
  EXPECT_EQ(chunks_of(path), "1");
}

TEST_F(IngestFileTest, FileWithoutContentIsSkippedThenLeftAloneWhileUnchanged) {
  const std::string path = write("blank.txt", "   \n");
  ingest(path);
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Skipped " + path + ": No extractable content; no chunks were indexed.\n"));
  EXPECT_EQ(cache_status(path), "skipped");
  EXPECT_EQ(util::dump_json(recorder_.status_of(path).back()),
            "{\"file_path\":\"" + path +
                "\",\"status\":\"skipped\",\"error\":null,\"chunks_count\":0,\"progress_message\":\"No extractable "
                "content; no chunks were indexed.\"}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_events"), "0");

  recorder_.clear();
  ingest(path);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(recorder_.all().empty());
}

// A note with tags and a title in its front matter is a note, not a file
// skipped for want of a concept `type`; one remembered as skipped for that
// before is read again though it did not change.
TEST_F(IngestFileTest, ANoteWithFrontMatterThatIsNoConceptIsIndexed) {
  const std::string path = write("tagged.md", "---\ntags: [a, b]\ntitle: hello\n---\nGarden notes.\n");
  ingest(path);
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "completed"));
  EXPECT_EQ(cache_status(path), "indexed");
  EXPECT_THAT(all_content_of(path), HasSubstr("Garden notes."));

  const vault::FileFingerprint print = vault::file_fingerprint(path);
  exec("DELETE FROM embeddings");
  ASSERT_TRUE(db::mark_file_skipped(db_path_, path, print.last_modified, print.size,
                                    "OKF parsing failed: YAML parsing failed: missing field `type`"));
  recorder_.clear();
  ingest(path);
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "completed"));
  EXPECT_EQ(cache_status(path), "indexed");
  EXPECT_EQ(chunks_of(path), "1");
}

TEST_F(IngestFileTest, FailedFileSendsItsErrorWritesNoCacheRowAndIsTriedAgain) {
  const std::string path = write("broken.docx", "not a zip archive");
  ingest(path);
  const util::Json last = recorder_.status_of(path).back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_THAT(last["error"].get<std::string>(), ::testing::StartsWith("Document extraction failed for " + path + ": "));
  EXPECT_EQ(last["chunks_count"], nullptr);
  EXPECT_EQ(last["progress_message"], nullptr);
  EXPECT_EQ(cache_status(path), "<none>");
  recorder_.clear();
  ingest(path);
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "failed"));
}

TEST_F(IngestFileTest, AFileOverTheExtractionCapFailsOnceNotAtEveryStart) {
  const std::string path = (vault_ / "fan.xlsx").string();
  test_zip::write_fan_out_workbook(path);
  ingest(path);
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "failed"));
  EXPECT_THAT(recorder_.status_of(path).back()["error"].get<std::string>(),
              HasSubstr("past the 67108864 byte extraction limit"));
  EXPECT_EQ(chunks_of(path), "0");
  // A restart meets the same unchanged file: it is not read again.
  recorder_.clear();
  ingest(path);
  EXPECT_TRUE(recorder_.all().empty());
  EXPECT_EQ(out_, "");
}

TEST_F(IngestFileTest, AFileThatFoundNoFreeDescriptorIsTriedAgainLater) {
  const std::string path = write("later.md", "Written while the process was out of descriptors.");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  CaptureStdout();
  CaptureStderr();
  // The lowest free descriptor is where the next open would land: a limit
  // there makes that open fail with EMFILE.
  const int probe = ::dup(0);
  if (probe >= 0) ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(std::max(probe, 0));
  const bool tightened = probe >= 0 && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  if (tightened) ingest_file_with_status(path, db_path_, app_);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  out_ = GetCapturedStdout();
  err_ = GetCapturedStderr();
  ASSERT_TRUE(tightened);
  EXPECT_THAT(err_, HasSubstr("Cannot open " + path + " now: Too many open files — trying again in 2 s"));
  EXPECT_EQ(chunks_of(path), "0");
  EXPECT_TRUE(ingest_test::eventually([&] { return chunks_of(path) == "1"; }, std::chrono::seconds(10)));
}

TEST_F(IngestFileTest, AFileThatMetABusyDatabaseIsTriedAgainLater) {
  const std::string path = write("busy.md", "Written while another writer held the database.");
  std::thread ingestion;
  {
    // Another writer holds the database past the busy timeout.
    auto writer = db::open_connection(db_path_);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE").has_value());
    CaptureStderr();
    ingestion = std::thread([&] { ingest_file_with_status(path, db_path_, app_); });
    ASSERT_TRUE(ingest_test::eventually([&] { return !recorder_.status_of(path).empty() &&
                                                     recorder_.status_of(path).back()["status"] == "failed"; },
                                        std::chrono::seconds(20)));
    ingestion.join();
    err_ = GetCapturedStderr();
    ASSERT_TRUE(writer->exec("ROLLBACK").has_value());
  }
  EXPECT_THAT(err_, HasSubstr("Will try " + path + " again in 5 s"));
  EXPECT_TRUE(ingest_test::eventually([&] { return chunks_of(path) == "1"; }, std::chrono::seconds(20)));
}

// Every name below `folder` that is a temporary of a write in progress.
std::vector<std::string> temporaries_below(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find("velmorant-sync-tmp") != std::string::npos)
      out.push_back(name);
  }
  return out;
}

// The database and the files folder on a small memory-backed disk that a
// filler fills, up to the last page or but for a little room (the disk then
// fills in the middle of the file's chunks): the file fails with the disk's
// text, the database stays sound (both engine checks), no write is left half
// done, and the retry indexes the file once, whole, when space returns.
TEST_F(IngestFileTest, AFileThatMetAFullDiskIsReportedOnTheConsoleAndIndexedOnceSpaceReturns) {
  struct Case {
    const char* what;
    std::uintmax_t room;
  } cases[] = {{"a disk full from the start", 0}, {"a disk that fills during the file", 96 * 1024}};
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "Paragraph " + std::to_string(i) + " of a long note written while the disk was full.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path small = dir_ / ("small-" + std::to_string(c.room));
    test_support::SmallFileSystem disk(small, "16m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here";
    // The retries end and the database closes before the disk goes.
    struct Settle {
      ~Settle() {
        EXPECT_TRUE(util::wait_for_background_work(std::chrono::seconds(60)));
        db::close_idle_connections();
      }
    } settle;
    db_path_ = (small / "memory.db").string();
    vault_ = small / "vault";
    std::filesystem::create_directories(vault_);
    ASSERT_TRUE(db::init_schema(db_path_).has_value());
    platform::set_current_paths(db_path_, vault_.string());
    const std::string path = write("full.md", text);
    const std::filesystem::path filler = small / "filler";
    test_support::fill_up(filler, c.room);

    recorder_.clear();
    captured([&] { ingest_file_with_status(path, db_path_, app_); });
    EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "failed"));
    EXPECT_THAT(err_, HasSubstr("Could not index " + path + ": the disk is full ("));
    EXPECT_THAT(err_, HasSubstr("will try again in 30 s"));
    EXPECT_EQ(cache_status(path), "<none>");  // not remembered as skipped
    EXPECT_EQ(test_support::database_problems(db_path_), std::vector<std::string>{});
    EXPECT_EQ(temporaries_below(vault_), std::vector<std::string>{});
    EXPECT_EQ(test_support::read_all(path), text);

    std::filesystem::remove(filler);
    EXPECT_TRUE(ingest_test::eventually([&] { return cache_status(path) == "indexed"; }, std::chrono::seconds(60)));
    EXPECT_NE(chunks_of(path), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT content FROM embeddings WHERE source_file = '" + path +
                     "' GROUP BY content HAVING COUNT(*) > 1)"),
              "0");
    EXPECT_TRUE(util::wait_for_background_work(std::chrono::seconds(60)));
    EXPECT_EQ(test_support::database_problems(db_path_), std::vector<std::string>{});
    EXPECT_EQ(temporaries_below(vault_), std::vector<std::string>{});
  }
}

TEST_F(IngestFileTest, AnotherWriterNeverComesBetweenAFilesChunksAndItsIndexedRow) {
  // Chunks stored, another writer asks for the database before the outcome
  // is written: it gets it once the file's records landed together, so no
  // one finds the file stored but not indexed (and retried for that).
  const std::string path = write("late.md", "Stored, then another writer asked for the database.");
  std::thread writer;
  std::string seen_by_writer;
  recorder_.on_event([&](const util::Json& payload) {
    if (payload["file_path"] != path || writer.joinable()) return;
    if (payload["progress_message"] != "Extracting semantic entities and relationships...") return;
    writer = std::thread([&] {
      auto conn = db::open_connection(db_path_);
      if (!conn || !conn->exec("BEGIN IMMEDIATE")) {
        seen_by_writer = "no lock";
        return;
      }
      seen_by_writer = cache_status(path) + " with " + chunks_of(path) + " chunk";
      (void)conn->exec("ROLLBACK");
    });
  });
  captured([&] { ingest_file_with_status(path, db_path_, app_); });
  recorder_.on_event(nullptr);
  ASSERT_TRUE(writer.joinable());
  writer.join();
  EXPECT_EQ(seen_by_writer, "indexed with 1 chunk");
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "completed"));
}

TEST_F(IngestFileTest, ASecondRunWhileInFlightIsTurnedAwayButTheNewContentIsIndexedAfter) {
  const std::string path = write("notes.txt", "Busy file.");
  bool nested_done = false;
  recorder_.on_event([&](const util::Json& payload) {
    if (nested_done || payload["status"] != "completed") return;
    nested_done = true;
    // The file is written again after its first run read it, before that
    // run ended.
    write("notes.txt", "Rewritten about the heron colony.");
    ingest_file_with_status(path, db_path_, app_);
  });
  ingest(path);
  EXPECT_TRUE(nested_done);
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Skipping duplicate in-flight ingestion for: " + path + "\n"));
  // The turned-away run comes back once the first one ended.
  EXPECT_TRUE(ingest_test::eventually([&] { return all_content_of(path).find("heron colony") != std::string::npos; },
                                      std::chrono::seconds(10)));
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(10)));
  EXPECT_EQ(chunks_of(path), "1");

  // Without a second run meanwhile, nothing comes back.
  recorder_.on_event(nullptr);
  recorder_.clear();
  captured([&] { ingest_file_with_status(path, db_path_, app_); });
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(10)));
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "completed"));
}

TEST_F(IngestFileTest, ARescanMeetingAFileInFlightLeavesItsStoredChunksAlone) {
  // The rescan and a watcher worker reach the same new file; the second
  // comes once the first has stored its chunks.
  const std::string path = write("shared.md", "Reached by the rescan and the watcher at once.");
  bool nested_done = false;
  recorder_.on_event([&](const util::Json& payload) {
    if (nested_done || payload["progress_message"] != "Extracting semantic entities and relationships...") return;
    nested_done = true;
    ingest_or_update_file(path, db_path_, app_);
  });
  ingest(path);
  recorder_.on_event(nullptr);
  ASSERT_TRUE(nested_done);
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Skipping duplicate in-flight ingestion for: " + path + "\n"));
  EXPECT_EQ(cache_status(path), "indexed");
  EXPECT_EQ(chunks_of(path), "1");
}

TEST_F(IngestFileTest, PathsThatAreNotDocumentsAreNeverIngested) {
  const std::vector<std::string> paths = {
      write("node_modules/pkg/readme.md", "dependency docs"),
      write("photo.jpeg", "jpeg bytes"),
      write("report.docx.before-overwrite-2025", "backup"),
      write("~$report.docx", "owner file"),
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    ingest(path);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(chunks_of(path), "0");
  }
  EXPECT_TRUE(recorder_.all().empty());

  const std::string target = write("real.md", "linked text");
  const std::string link = (vault_ / "link.md").string();
  std::filesystem::create_symlink(target, link);
  changed(link);
  EXPECT_EQ(out_, "[Velmorant] Skipping symlink from live watcher (not followed): " + link + "\n");
  changed(vault_.string());
  EXPECT_EQ(out_, "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), "0");
}

TEST_F(IngestFileTest, GoneFileLeavesTheIndexButAnUnreadableOneKeepsIt) {
  std::vector<std::pair<std::string, bool>> manifest;
  manifest_update_hook.set([&](const std::string&, const std::string& path, bool removed) {
    manifest.emplace_back(path, removed);
  });
  const std::string path = write("notes.md", "Soon gone.");
  changed(path);
  EXPECT_EQ(chunks_of(path), "1");
  std::filesystem::remove(path);
  recorder_.clear();
  changed(path);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(chunks_of(path), "0");
  // The page's activity list shows it as deleted; a gone file that was never
  // indexed (an editor's temporary file) is not news.
  EXPECT_THAT(recorder_.status_of(path),
              ElementsAre(util::Json::parse("{\"file_path\":\"" + path +
                                            "\",\"status\":\"deleted\",\"error\":null,\"chunks_count\":null,"
                                            "\"progress_message\":null}")));
  const std::string scratch = (vault_ / ".notes.md.swp").string();
  changed(scratch);
  EXPECT_TRUE(recorder_.status_of(scratch).empty());
  EXPECT_EQ(cache_status(path), "<none>");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entities WHERE entity_type = 'Data_Source'"), "0");

  // A name the system cannot look up (here: too long) is not proof that the
  // file is gone; its records and its copies on other devices must stay.
  const std::string unreadable = (vault_ / std::string(300, 'x')).string() + "/notes.md";
  ASSERT_TRUE(db::mark_file_indexed(db_path_, unreadable, "t", 1).has_value());
  changed(unreadable);
  EXPECT_EQ(cache_status(unreadable), "indexed");
  EXPECT_THAT(err_, HasSubstr("[Velmorant] Cannot read metadata of " + unreadable + ": File name too long"));
  manifest_update_hook.reset();
  EXPECT_EQ(manifest, (std::vector<std::pair<std::string, bool>>{{path, false}, {path, true}, {scratch, true}}));
}

TEST_F(IngestFileTest, ProfileFileIsReadIntoTheProfileNotIndexed) {
  const std::string path = write("profile.md",
                                 "---\ntype: User_Profile\ndisplay_name: '  Ann Lee  '\nrole: ''\ncity: Oslo\n"
                                 "display_name: Second\n---\n\n(Nothing written yet.)\n");
  exec("UPDATE entities SET metadata = '{\"role\":\"Engineer\"}' WHERE entity_id = 'profile-default'");
  ingest(path);
  EXPECT_EQ(out_, "[Velmorant] Synced profile.md into the profile entity\n");
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'profile-default'"), "Ann Lee");
  EXPECT_EQ(scalar("SELECT metadata FROM entities WHERE entity_id = 'profile-default'"),
            "{\"role\":\"Engineer\",\"city\":\"Oslo\"}");
  EXPECT_EQ(chunks_of(path), "0");
  const auto events = recorder_.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "vault-data-changed");
  std::vector<std::string> keys;
  for (const auto& [key, value] : events[0].second.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("area", "tool", "summary", "timestamp"));
  EXPECT_EQ(events[0].second["area"], util::Json::array({"entities"}));
  EXPECT_EQ(events[0].second["summary"], "Profile updated from profile.md");

  // The same name in a subfolder is an ordinary document; a file without
  // front matter changes nothing.
  const std::string nested = write("people/profile.md", "Notes on profiles.");
  ingest(nested);
  EXPECT_EQ(chunks_of(nested), "1");
  write("profile.md", "no front matter here\n");
  recorder_.clear();
  ingest(path);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(recorder_.all().empty());

  // Text that is not UTF-8 is refused as a whole, not read in part.
  write("profile.md", "---\ndisplay_name: Bj\xF6rn\n---\n");
  ingest(path);
  EXPECT_EQ(err_, "[Velmorant] Could not read profile.md: stream did not contain valid UTF-8\n");
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'profile-default'"), "Ann Lee");
  EXPECT_TRUE(recorder_.all().empty());
}

// A long note re-indexed (as after an agent's append) goes from its old
// chunks to its new ones in one commit: a reader never finds it without
// chunks or with part of them.
TEST_F(IngestFileTest, AReindexedLongFileIsNeverSeenHalfStored) {
  auto long_text = [](const std::string& word, int paragraphs) {
    std::string text;
    for (int i = 0; i < paragraphs; ++i)
      text += "Paragraph " + std::to_string(i) + " of a long " + word + " note that an agent keeps adding to.\n";
    return text;
  };
  const std::string path = write("journal.md", long_text("first", 800));
  ingest(path);
  const std::string before = chunks_of(path);
  write("journal.md", long_text("second", 900));
  std::optional<vault::IngestionResult<std::size_t>> result;
  const std::vector<std::string> seen = counts_during(path, [&] {
    CaptureStdout();
    result = ingestion::reindex_file(path, db_path_);
    GetCapturedStdout();
  });
  ASSERT_TRUE(result && result->has_value());
  const std::string after = chunks_of(path);
  ASSERT_NE(after, before);
  EXPECT_EQ(std::to_string(**result), after);
  ASSERT_FALSE(seen.empty());
  for (const auto& count : seen) EXPECT_TRUE(count == before || count == after) << count;
}

// The watcher's re-index of a changed note replaces its records in the one
// commit that stores the new ones: a reader counting the note's rows
// meanwhile finds the old count or the new one, never none. A store that
// fails (here the embedder) leaves the old records whole, and the file is
// taken again at its next change.
TEST_F(IngestFileTest, AChangedFileIsNeverSeenWithoutRecordsAndAFailedStoreKeepsTheOldOnes) {
  auto paragraphs = [](const std::string& word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += "Paragraph " + std::to_string(i) + " about the " + word + " that the user keeps editing.\n\n" +
              std::string(900, 'x') + "\n\n";
    return text;
  };
  struct Case {
    std::string name;
    std::string front_matter;
  } cases[] = {{"plain.md", ""}, {"concept.md", "---\ntype: concept\ntitle: Garden\n---\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.front_matter + paragraphs("first", 30));
    ingest(path);
    const std::string before = chunks_of(path);
    ASSERT_NE(before, "0");

    write(c.name, c.front_matter + paragraphs("second", 36));
    const std::vector<std::string> seen = counts_during(path, [&] { changed(path); });
    const std::string after = chunks_of(path);
    ASSERT_NE(after, before);
    EXPECT_NE(all_content_of(path).find("second"), std::string::npos);
    ASSERT_FALSE(seen.empty());
    for (const std::string& count : seen) EXPECT_TRUE(count == before || count == after) << count;

    write(c.name, c.front_matter + paragraphs("third", 20));
    const ChunkEmbedder failing = [](std::span<const std::string>) -> std::vector<std::vector<float>> {
      throw std::runtime_error("encoder fault");
    };
    captured([&] {
      IngestBatch batch(db_path_, app_, failing);
      batch.add(path);
    });
    EXPECT_EQ(chunks_of(path), after);
    EXPECT_EQ(all_content_of(path).find("third"), std::string::npos);
    EXPECT_EQ(recorder_.status_of(path).back()["status"], "failed");
    ingest(path);
    EXPECT_NE(all_content_of(path).find("third"), std::string::npos);
  }
}

// What a tool of the program wrote and re-indexed itself is not read again
// when the watcher's event of that write comes: the state the re-index read
// is recorded with its records, so the event costs a look-up.
TEST_F(IngestFileTest, AFileTheProgramReindexedIsNotIngestedAgainForItsOwnEvent) {
  const std::pair<std::string, std::string> cases[] = {
      {"written.md", "A note an agent wrote."},
      {"concept-note.md", "---\ntype: concept\ntitle: Pond\n---\nA concept an agent wrote."},
      {"empty.txt", "   \n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string path = write(name, content);
    vault::IngestionResult<std::size_t> indexed = 0;
    captured([&] { indexed = reindex_file(path, db_path_); });
    ASSERT_TRUE(indexed.has_value()) << to_string(indexed.error());
    EXPECT_EQ(cache_status(path), *indexed > 0 ? "indexed" : "skipped");
    changed(path);
    EXPECT_THAT(out_, ::testing::Not(HasSubstr("Ingesting or updating changed file")));
    if (*indexed > 0) {
      EXPECT_THAT(out_, HasSubstr("Skipping unmodified cached file: " + path));
    }
    EXPECT_EQ(chunks_of(path), std::to_string(*indexed));
  }
  // The next write of someone else's is a change again.
  const std::string path = write("moving.md", "First words.");
  captured([&] { (void)reindex_file(path, db_path_); });
  write("moving.md", "Second words, longer than the first.");
  changed(path);
  EXPECT_THAT(out_, HasSubstr("Ingesting or updating changed file: " + path));
  EXPECT_NE(all_content_of(path).find("Second words"), std::string::npos);
}

TEST_F(IngestFileTest, ReindexRefusesWhatIsNotAFileAndOtherwiseProcessesAgain) {
  for (const std::string& path : {vault_.string(), (vault_ / "missing.md").string()}) {
    auto result = ingestion::reindex_file(path, db_path_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), "Document extraction failed for " + path + ": File does not exist on disk");
  }
  const std::string path = write("notes.md", "Reindexed words.");
  ingest(path);
  recorder_.clear();
  CaptureStdout();
  auto result = ingestion::reindex_file(path, db_path_);
  GetCapturedStdout();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 1u);
  EXPECT_EQ(chunks_of(path), "1");
  // The state it read is recorded with the records.
  EXPECT_EQ(cache_status(path), "indexed");
  EXPECT_TRUE(recorder_.all().empty());
}

}  // namespace
