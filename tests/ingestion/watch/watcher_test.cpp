/*
 * Tests how changes on disk reach the index, at three levels: the whole watcher service on a real
 * vault, the event layer with a counting handler in place of ingestion, and the rescan that
 * catches up with whatever happened unwatched. A loopback port serves as the lock that lets one
 * process watch, so each service test takes a free port of its own. Work happens on background
 * threads, so results are polled for with a time limit, while the absence of a result is checked
 * after a fixed wait. The rescan tests call the task directly and can check its results at once.
 */
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/files/watch_roots.hpp"
#include "ingestion/formats/pdf_text.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "ingestion/watch/rescan.hpp"
#include "ingestion/watch/watch_events.hpp"
#include "ingestion/index/path_queue.hpp"
#include "platform/child_process.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "support/deep_folder.hpp"

// POSIX leaves it to the program to declare this variable; posix_spawn below passes it on to the
// child.
extern char** environ;

namespace {

using namespace ingestion;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
using ingest_test::eventually;

// Holds a listener on the port, as another process's watcher would.
int hold_port(std::uint16_t port) {
  // The caller owns the returned descriptor and gives the port up by closing it; -1 means the port
  // could not be taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class WatcherTest : public ingest_test::IngestTest {
 protected:
  // Stops the watcher first, while the vault and the database it works on still exist.
  void TearDown() override { service_.reset(); }

  // Success here does not mean that the vault is being watched: start also succeeds when another
  // process holds the port, so tests that depend on it check running() as well.
  void start() {
    service_ = std::make_unique<FileWatcherService>(port_);
    ASSERT_TRUE(service_->start(vault_.string(), db_path_, app_).has_value());
  }
  // The first vault rescan is done once it has read profile.md back.
  void await_first_rescan() {
    // Waits for at most three seconds and does not fail the test by itself.
    eventually([&] {
      for (const auto& [name, payload] : recorder_.all())
        if (name == "vault-data-changed") return true;
      return false;
    }, 3000ms);
  }
  std::size_t starts_of(const std::string& path) {
    std::size_t n = 0;
    // The comparison adds 1 or 0. Counting starts as well as ends reveals a second ingestion that
    // has begun but not finished.
    for (const auto& e : recorder_.status_of(path)) n += e["progress_message"] == "Starting ingestion...";
    return n;
  }
  std::size_t finished_of(const std::string& path) {
    std::size_t n = 0;
    // A failed ingestion counts as finished too; tests that care about the outcome look at the
    // content or the recorded outcomes.
    for (const auto& e : recorder_.status_of(path)) n += e["status"] == "completed" || e["status"] == "failed";
    return n;
  }

  std::uint16_t port_ = static_cast<std::uint16_t>(test_support::free_port());
  std::unique_ptr<FileWatcherService> service_;
};

TEST_F(WatcherTest, MarkdownFileCreatedModifiedRenamedAndDeleted) {
  start();
  ASSERT_TRUE(service_->running());
  await_first_rescan();

  const std::string path = write("notes.md", "Alpha notes about rivers.\n");
  ASSERT_TRUE(eventually([&] { return chunks_of(path) == "1"; }));
  // The first ingestion must be over before the file is written again, or both writes could settle
  // into one and the count of two below would never be reached.
  ASSERT_TRUE(eventually([&] { return finished_of(path) == 1; }));

  write("notes.md", "Beta notes about mountains, rewritten.\n");
  ASSERT_TRUE(eventually([&] { return all_content_of(path) == "Beta notes about mountains, rewritten."; }));
  ASSERT_TRUE(eventually([&] { return finished_of(path) == 2; }));
  EXPECT_THAT(recorder_.outcomes_of(path), ElementsAre("processing", "completed", "processing", "completed"));

  const std::string moved = (vault_ / "renamed.md").string();
  fs::rename(path, moved);
  // A rename is seen as one path going and another arriving, so both sides are awaited together.
  ASSERT_TRUE(eventually([&] { return chunks_of(path) == "0" && chunks_of(moved) == "1"; }));
  EXPECT_TRUE(eventually([&] {
    return scalar("SELECT COUNT(*) FROM entities WHERE entity_id = 'file:" + path + "'") == "0";
  }));

  fs::remove(moved);
  ASSERT_TRUE(eventually([&] { return chunks_of(moved) == "0"; }));
  EXPECT_TRUE(eventually([&] {
    return scalar("SELECT COUNT(*) FROM file_cache") == "0" &&
           scalar("SELECT COUNT(*) FROM entities WHERE entity_type = 'Data_Source'") == "0";
  }));
}

TEST_F(WatcherTest, BurstOfWritesIsIngestedOnce) {
  start();
  await_first_rescan();
  const std::string path = (vault_ / "draft.md").string();
  // Twenty writes 15 ms apart last about 300 ms, which has to count as a single burst.
  for (int i = 0; i < 20; ++i) {
    write("draft.md", "Draft number " + std::to_string(i) + " of the essay.\n");
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(eventually([&] { return finished_of(path) == 1; }));
  std::this_thread::sleep_for(1200ms);  // longer than a second debounce round
  EXPECT_EQ(starts_of(path), 1u);
  // The one ingestion must have read the last version, not the one that was there when the burst
  // began.
  EXPECT_EQ(all_content_of(path), "Draft number 19 of the essay.");
}

// A batch of files, the first rescan or a burst the watcher hands over, ends
// with no idle database connection left: each would keep the pages it
// cached during the batch, and the memory the batch freed between them, for
// as long as the process runs.
TEST_F(WatcherTest, ABatchOfFilesEndsWithoutIdleDatabaseConnections) {
  for (int i = 0; i < 20; ++i) write("scan" + std::to_string(i) + ".md", "Scanned note " + std::to_string(i) + ".\n");
  start();
  await_first_rescan();
  // A file is reported as completed before its worker has ended, and a running worker may still
  // hold a connection, so the descriptors are counted only after all background work is done.
  ASSERT_TRUE(util::wait_for_background_work(60s));
  EXPECT_EQ(test_support::database_descriptors(db_path_), 0);

  std::vector<std::string> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(write("burst" + std::to_string(i) + ".md", "Burst note " + std::to_string(i) + ".\n"));
  ASSERT_TRUE(eventually([&] {
    // Asking for exactly one finish also catches a file of the burst that was ingested twice.
    return std::all_of(burst.begin(), burst.end(), [&](const std::string& path) { return finished_of(path) == 1; });
  }));
  ASSERT_TRUE(util::wait_for_background_work(60s));
  EXPECT_EQ(test_support::database_descriptors(db_path_), 0);
  EXPECT_EQ(chunks_of(burst.back()), "1");
}

// PDFs that keep their readers busy for minutes, more of them than there
// are workers, beside notes (in the vault at the start, and arriving while
// it is watched): the notes are indexed while the PDFs are read, and no more
// than two readers run at once.
TEST_F(WatcherTest, NotesAreIndexedBesideSlowPdfs) {
  const std::string slow = ingest_test::slow_pdf();
  std::vector<std::string> pdfs, notes;
  const auto add_pdfs = [&](const std::string& prefix, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) pdfs.push_back(write(prefix + std::to_string(i) + ".pdf", slow));
  };
  const auto add_notes = [&](const std::string& prefix) {
    for (int i = 0; i < 10; ++i)
      notes.push_back(write(prefix + std::to_string(i) + ".md", "Note " + std::to_string(i) + " about the garden.\n"));
  };
  add_pdfs("early", 3);
  add_notes("early");
  start();
  // One PDF more than there are workers: if reading a PDF held on to its worker, no worker would
  // be left for the notes.
  add_pdfs("slow", watch_worker_limit() + 1);
  // The later notes are added only once all the reader places are taken, so they cannot get
  // through just by being early.
  ASSERT_TRUE(eventually([&] { return ingest_test::pdf_readers_of(::getpid()).size() == kPdfReaders; }));
  add_notes("later");
  std::size_t most = 0;
  EXPECT_TRUE(eventually(
      [&] {
        // Each poll samples the number of readers and keeps the highest seen, so the limit is
        // checked over the whole wait and not only at its end.
        most = std::max(most, ingest_test::pdf_readers_of(::getpid()).size());
        return std::all_of(notes.begin(), notes.end(), [&](const std::string& path) { return chunks_of(path) == "1"; });
      },
      60s));
  EXPECT_LE(most, kPdfReaders);

  // The PDFs go, and the readers still at them are ended.
  for (const std::string& pdf : pdfs) fs::remove(pdf);
  EXPECT_TRUE(eventually([&] {
    // Called again at every poll, because ending one reader can let the next waiting PDF start
    // another. The test ends only when no reader is left and no event is pending, so later tests
    // begin with a quiet process.
    platform::end_running_children();
    return ingest_test::pdf_readers_of(::getpid()).empty() && pending_watch_event_count() == 0;
  }));
}

TEST_F(WatcherTest, NewFoldersAreWatchedButIgnoredAndLinkedFoldersNeverIngested) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  test_support::write_all(outside / "secret.md", "Outside the vault.");
  start();
  await_first_rescan();

  fs::create_symlink(outside, vault_ / "linked");
  // Written before the staged folder arrives, so by the time the staged files are indexed this one
  // has had its chance as well.
  const std::string ignored = write("node_modules/pkg/readme.md", "Dependency docs.");
  // A folder with a file already in it when its watch is added.
  const fs::path staged = dir_ / "staged";
  fs::create_directories(staged / "inner");
  test_support::write_all(staged / "inner" / "early.md", "Written before the folder arrived.");
  // The folder arrives in a single step, so the file already inside causes no event of its own and
  // must be found by looking through the new folder.
  fs::rename(staged, vault_ / "staged");
  const std::string early = (vault_ / "staged" / "inner" / "early.md").string();
  ASSERT_TRUE(eventually([&] { return chunks_of(early) == "1"; }));

  // Changes inside the new folder are seen too.
  const std::string later = write("staged/inner/later.md", "Written after.");
  ASSERT_TRUE(eventually([&] { return chunks_of(later) == "1"; }));

  // The file is changed by its real path; a watch that had followed the link would report it under
  // the vault.
  test_support::write_all(outside / "secret.md", "Outside the vault, changed.");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(chunks_of(ignored), "0");
  // The pattern matches the end of the path, so it would find the file under its real folder as
  // well as under the link.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings WHERE source_file LIKE '%secret.md'"), "0");
}

// A folder that leaves (moved out, deleted, renamed to an ignored name or to
// another name) takes its files' records with it at once, as a file does;
// a neighbour whose name only begins the same keeps its own.
TEST_F(WatcherTest, AFolderThatLeavesTakesItsFilesRecordsWithIt) {
  // One way for a folder to go: leave performs it in a single step on the folder's full path, and
  // an empty renamed means that no new place in the vault has to be checked.
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> leave;
    std::string renamed;  // the folder's new name in the vault, if any
  };
  const fs::path outside = dir_ / "elsewhere";
  fs::create_directories(outside);
  const std::vector<Case> cases = {
      {"moved-out", [&](const fs::path& folder) { fs::rename(folder, outside / "moved-out"); }, ""},
      {"deleted", [](const fs::path& folder) { fs::remove_all(folder); }, ""},
      {"to-ignored", [&](const fs::path& folder) { fs::rename(folder, vault_ / "node_modules"); }, ""},
      {"renamed", [&](const fs::path& folder) { fs::rename(folder, vault_ / "renamed-work"); }, "renamed-work"},
  };
  // Each folder holds a few dozen notes: they leave in one step, each note
  // told to the page, and the manifest hears of the folder once, by its name.
  constexpr int kNotes = 40;
  std::vector<std::string> neighbours;
  for (const Case& c : cases) {
    write(c.name + "/a.md", "Notes on the " + c.name + " folder.");
    write(c.name + "/deep/b.md", "Deeper notes on the " + c.name + " folder.");
    for (int i = 0; i < kNotes; ++i)
      write(c.name + "/many/note-" + std::to_string(i) + ".md", "Note " + std::to_string(i) + " of " + c.name + ".");
    // Its name starts with the folder's name but has no slash after it, so a removal that compared
    // bare prefixes would wrongly take it along.
    neighbours.push_back(write(c.name + "-neighbour.md", "A file beside the " + c.name + " folder."));
  }
  util::Mutex manifest_mutex;
  std::vector<std::pair<std::string, bool>> manifest;
  manifest_update_hook.set([&](const std::string&, const std::string& path, bool removed) {
    // The hook runs on the watcher's threads while the test reads the list, hence the lock.
    util::MutexLock lock(manifest_mutex);
    if (removed) manifest.emplace_back(path, removed);
  });
  start();
  await_first_rescan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> files = {(vault_ / c.name / "a.md").string(),
                                            (vault_ / c.name / "deep" / "b.md").string()};
    // The slash before the wildcard limits the count to files inside the folder and keeps the
    // neighbour out.
    const std::string below = (vault_ / c.name).string() + "/%";
    const std::string rows_below = "SELECT COUNT(*) FROM embeddings WHERE source_file LIKE '" + below + "'";
    // The 40 numbered notes plus a.md and deep/b.md make 42.
    const std::string all = std::to_string(kNotes + 2);
    ASSERT_TRUE(eventually([&] { return scalar(rows_below) == all; }));
    {
      util::MutexLock lock(manifest_mutex);
      // Forgets what the previous case left behind, so that only this folder's removal is judged.
      manifest.clear();
    }

    std::atomic<bool> done{false};
    std::set<std::string> seen;
    // Queries the count without pause while the folder leaves. The set may end up holding 42 and
    // 0; a value between them, such as 17, would mean that the records went in several steps.
    std::thread reader([&] {
      while (!done) seen.insert(scalar(rows_below));
    });
    c.leave(vault_ / c.name);
    EXPECT_TRUE(eventually([&] {
      return scalar(rows_below) == "0" &&
             scalar("SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '" + below + "'") == "0" &&
             scalar("SELECT COUNT(*) FROM entities WHERE entity_id LIKE 'file:" + below + "'") == "0";
    }));
    done = true;
    // Only the reader thread touches the set until this join, so the loop below needs no lock.
    reader.join();
    for (const std::string& count : seen) EXPECT_TRUE(count == all || count == "0") << "notes left one by one: " << count;
    for (const std::string& file : files) {
      EXPECT_TRUE(eventually([&] { return recorder_.outcomes_of(file).back() == "deleted"; })) << file;
    }
    // The manifest may be told after the rows are gone, so late calls are awaited before the list
    // is read.
    ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(30)));
    {
      util::MutexLock lock(manifest_mutex);
      ASSERT_FALSE(manifest.empty());
      // Each removal must carry the folder's own path; the path of a single note here would mean
      // that the files were reported one by one.
      for (const auto& told : manifest) EXPECT_EQ(told.first, (vault_ / c.name).string());
    }
    if (!c.renamed.empty()) {
      // Under its new name the folder counts as new, and its files are indexed again at their new
      // paths.
      EXPECT_TRUE(eventually([&] { return chunks_of((vault_ / c.renamed / "deep" / "b.md").string()) == "1"; }));
    }
  }
  for (const std::string& neighbour : neighbours) EXPECT_EQ(cache_status(neighbour), "indexed") << neighbour;
  // The hook refers to local variables of this test, so it must not outlive them.
  manifest_update_hook.reset();
}

// With the port taken, start still succeeds and indexes what is there, but sets up no watches.
TEST_F(WatcherTest, HeldLockMeansOneRescanAndNoWatcher) {
  const std::string before = write("before.md", "Present before the start.");
  const int holder = hold_port(port_);
  ASSERT_GE(holder, 0);
  start();
  EXPECT_FALSE(service_->running());
  EXPECT_EQ(service_->watch_count(), 0u);
  ASSERT_TRUE(eventually([&] { return chunks_of(before) == "1"; }));
  const std::string after = write("after.md", "Written while another process watches.");
  // Nothing can be polled for when nothing should happen, so the test waits longer than a change
  // takes to be picked up.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(chunks_of(after), "0");

  // Once the holder is gone, the next start takes the lock and watches.
  ::close(holder);
  // The same service object can be started again; it need not be rebuilt after a start that did
  // not get the lock.
  ASSERT_TRUE(service_->start(vault_.string(), db_path_, app_).has_value());
  EXPECT_TRUE(service_->running());
  EXPECT_GE(service_->watch_count(), 1u);
  ASSERT_TRUE(eventually([&] { return chunks_of(after) == "1"; }));  // by its rescan
}

// The socket inode of the loopback listener on `port`, from /proc/net/tcp.
std::string listener_inode(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The columns are separated by blanks, so they are read in order up to the tenth, the inode.
    // State 0A is a listening socket, which tells the listener apart from connections on the same
    // port.
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local_address == local && state == "0A") return inode;
  }
  return {};
}

// A child that inherited the listener would keep the port taken after this process ended, and no
// later start could get the lock.
TEST_F(WatcherTest, ChildProcessesDoNotInheritTheLock) {
  start();
  ASSERT_TRUE(service_->running());
  const std::string inode = listener_inode(port_);
  ASSERT_FALSE(inode.empty());
  pid_t child = 0;
  // The child sleeps for three seconds so that its open descriptors can be listed while it is
  // alive.
  const char* argv[] = {"/bin/sleep", "3", nullptr};
  // Returns once the child has run exec, when close-on-exec has taken effect.
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::vector<std::string> sockets;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", child))) {
    std::error_code ec;
    // The error code keeps a descriptor that closes between listing and reading from throwing; its
    // target is then empty and is not counted.
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:")) sockets.push_back(target);
  }
  EXPECT_THAT(sockets, ::testing::Not(::testing::Contains("socket:[" + inode + "]")))
      << "the listener leaked into a child process";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(WatcherTest, AddingRootsRefusesProtectedFoldersAndWatchesNewOnes) {
  start();
  const std::string file = write("file.txt", "x");
  const std::string missing = (dir_ / "missing").string();
  // Only the beginnings are compared, because the first message goes on to name a protected
  // directory. Two of the messages hide the real path behind '<path>'.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/", "Query execution failed: '/' contains the protected directory "},
      {"/usr", "Query execution failed: '/usr' is a protected system or user-profile directory and cannot be watched "
               "directly. Choose a subdirectory instead."},
      {file, "Query execution failed: '<path>' is not a directory"},
      {missing, "Query execution failed: '<path>' is not accessible: No such file or directory"},
  };
  for (const auto& [folder, text] : refused) {
    SCOPED_TRACE(folder);
    auto result = service_->add_watch_root(db_path_, folder, app_);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(db::to_string(result.error()), ::testing::StartsWith(text));
  }

  const fs::path second = dir_ / "second";
  fs::create_directories(second);
  test_support::write_all(second / "existing.md", "Already there.");
  auto added = service_->add_watch_root(db_path_, second.string(), app_);
  ASSERT_TRUE(added.has_value()) << db::to_string(added.error());
  // Adding a root also scans it: this file was there before the watch and causes no event.
  ASSERT_TRUE(eventually([&] { return chunks_of((second / "existing.md").string()) == "1"; }));
  test_support::write_all(second / "fresh.md", "Arrived later.");
  ASSERT_TRUE(eventually([&] { return chunks_of((second / "fresh.md").string()) == "1"; }));

  const std::size_t watched = service_->watch_count();
  ASSERT_TRUE(service_->unwatch_root(db_path_, second.string()).has_value());
  EXPECT_LT(service_->watch_count(), watched);
  // Checked without waiting, because unwatch_root has removed the root's records by the time it
  // returns.
  EXPECT_EQ(chunks_of((second / "fresh.md").string()), "0");
}

TEST_F(WatcherTest, AVaultWhoseDriveIsGoneIsFlaggedAtStartNotRecreated) {
  const fs::path drive = dir_ / "drive";
  const fs::path vault = drive / "vault";
  fs::create_directories(vault);
  test_support::write_all(vault / "kept.md", "Lives on the drive.");
  service_ = std::make_unique<FileWatcherService>(port_);
  ASSERT_TRUE(service_->start(vault.string(), db_path_, app_).has_value());
  ASSERT_TRUE(eventually([&] { return chunks_of((vault / "kept.md").string()) == "1"; }));
  service_.reset();
  // Stopping the service does not finish the work already handed over; that has to end before the
  // folder is taken away.
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(30)));

  // The parent goes too, which is how a missing drive looks. A vault deleted where its parent
  // still exists is a different case, and is created again.
  fs::remove_all(drive);
  recorder_.clear();
  service_ = std::make_unique<FileWatcherService>(port_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(service_->start(vault.string(), db_path_, app_).has_value());
  ASSERT_TRUE(util::wait_for_background_work(std::chrono::seconds(30)));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(drive)) << "the watcher made the missing folder with its parents";
  EXPECT_EQ(scalar("SELECT missing FROM watch_roots WHERE root_id = '" + vault.string() + "'"), "1");
  // A missing drive is no proof that the files were deleted, so their records stay.
  EXPECT_EQ(chunks_of((vault / "kept.md").string()), "1");
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Cleaned up")));
}

TEST(WatchEvents, ABurstOfPathsIsHandledByABoundedSetOfWorkers) {
  std::mutex mutex;
  std::set<std::string> handled;
  std::atomic<int> running{0}, most{0};
  // This handler takes the place of ingestion: it only notes the path and how many calls overlap.
  // The empty last field is the callback for starting a rescan, which this test does not need.
  WatchContext context{"db", nullptr, [&](const std::string& path, const std::string&, const platform::AppHandlePtr&) {
                         const int now = ++running;
                         // Raises the maximum without a lock. With most at 2 and now at 3, the
                         // exchange stores 3; if another thread has stored 4 in the meantime, the
                         // exchange fails, seen becomes 4 and the loop ends.
                         for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
                         // Holding each call for 20 ms makes the workers overlap, so the maximum
                         // means something.
                         std::this_thread::sleep_for(20ms);
                         --running;
                         std::lock_guard lock(mutex);
                         handled.insert(path);
                       }, {}};
  // Far more paths than workers: at 20 ms each, a single worker would need about 6 seconds, and a
  // thread for each path would exceed the limit.
  constexpr int kPaths = 300;
  for (int i = 0; i < kPaths; ++i)
    on_watch_event(context, {WatchEvent{WatchEvent::Kind::Create, {"/w/burst/" + std::to_string(i) + ".md"}}});
  ASSERT_TRUE(ingest_test::eventually([&] {
    std::lock_guard lock(mutex);
    return handled.size() == kPaths;
  }, 20s));
  EXPECT_LE(most.load(), static_cast<int>(watch_worker_limit()));
  EXPECT_GE(most.load(), 2) << "the workers run side by side";
  EXPECT_TRUE(util::wait_for_background_work(5s)) << "the workers end once the queue is empty";
}

TEST(WatchEvents, BurstsSettleIntoOneHandOverPerPath) {
  std::mutex mutex;
  std::map<std::string, int> calls;
  WatchContext context{"db", nullptr, [&](const std::string& path, const std::string&, const platform::AppHandlePtr&) {
                         std::lock_guard lock(mutex);
                         ++calls[path];
                       }, {}};
  // Taken before the first event, so the time measured below covers the burst and the quiet period
  // after it.
  const auto at = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    on_watch_event(context, {WatchEvent{WatchEvent::Kind::Modify, {"/w/burst.md"}}});
    std::this_thread::sleep_for(15ms);
  }
  on_watch_event(context, {WatchEvent{WatchEvent::Kind::Create, {"/w/other.md"}}});
  on_watch_event(context, {WatchEvent{WatchEvent::Kind::Remove, {"/w/gone.md"}}});
  // Reading a file and events of other kinds do not change its content, so neither path may reach
  // the handler.
  on_watch_event(context, {WatchEvent{WatchEvent::Kind::Access, {"/w/read.md"}}});
  on_watch_event(context, {WatchEvent{WatchEvent::Kind::Other, {"/w/other-kind.md"}}});
  // The byte FF never occurs in UTF-8, so this path cannot be stored as text and is dropped.
  on_watch_event(context, {WatchEvent{WatchEvent::Kind::Create, {std::string("/w/bad\xff.md")}}});
  const auto settled = [&] {
    std::lock_guard lock(mutex);
    // Of the six paths sent, three are to be handed over: the burst, the new file and the removed
    // one.
    return calls.size() == 3;
  };
  ASSERT_TRUE(ingest_test::eventually(settled, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - at, 500ms);
  // Long enough for another round, so that a second hand-over of the same path would be counted.
  std::this_thread::sleep_for(700ms);
  std::lock_guard lock(mutex);
  // The twenty changes to burst.md count once, and a removal goes through the same handler as a
  // change, which has to find out for itself that the file is gone.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"/w/burst.md", 1}, {"/w/gone.md", 1}, {"/w/other.md", 1}}));
  EXPECT_EQ(pending_watch_event_count(), 0u);
}

class RescanTest : public ingest_test::IngestTest {
 protected:
  void rescan() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Runs on the calling thread, so the database can be checked as soon as it returns. out_ keeps
    // the output of the latest rescan only, and stderr is dropped.
    vault_rescan_task(db_path_, app_);
    out_ = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
  }
  std::string missing_flag(const std::string& root) {
    return scalar("SELECT missing FROM watch_roots WHERE root_id = '" + root + "'");
  }
  std::string out_;
};

TEST_F(RescanTest, CatchesUpWithChangesAndPurgesFilesThatAreGone) {
  // The rescan takes its folders from the database, so a vault that was not registered would not
  // be walked.
  ASSERT_TRUE(db::add_watch_root(db_path_, vault_.string()).has_value());
  const std::string kept = write("kept.md", "Old text.");
  const std::string gone = write("gone.md", "Soon deleted.");
  rescan();
  ASSERT_EQ(chunks_of(kept), "1");
  ASSERT_EQ(chunks_of(gone), "1");

  // No watcher runs in this test, so only the next rescan can notice these three changes.
  write("kept.md", "New text written while nothing watched.");
  fs::remove(gone);
  const std::string added = write("added.md", "A new file.");
  rescan();
  EXPECT_EQ(all_content_of(kept), "New text written while nothing watched.");
  EXPECT_EQ(chunks_of(gone), "0");
  EXPECT_EQ(chunks_of(added), "1");
  EXPECT_THAT(out_, ::testing::HasSubstr("[Velmorant] Cleaned up 1 stale file record(s) for files no longer on disk\n"));
  EXPECT_THAT(out_, ::testing::HasSubstr("[Velmorant] Vault rescan completed for 1 root(s)\n"));
}

// Deletions older than the retention window stop travelling: the rescan of
// the sync folder purges the task, fact and posting tombstones, recent ones stay.
TEST_F(RescanTest, PurgesRecordTombstonesOlderThanTheRetentionWindow) {
  ASSERT_TRUE(db::add_watch_root(db_path_, vault_.string()).has_value());
  // The two times are SQL expressions and not plain values: the old one carries its own quotes,
  // the recent one is computed by the database. The extra columns begin with a comma so that they
  // can be empty.
  struct Store {
    const char* table;
    const char* id_column;
    const char* extra_columns;
    const char* extra_values;
    const char* old_time;
    const char* recent_time;
    const char* line;
  };
  const Store stores[] = {
      {"task_tombstones", "task_id", ", title", ", 'T'", "'2020-01-01 00:00:00'", "CURRENT_TIMESTAMP",
       "[Velmorant] Purged 1 task tombstone(s) older than the retention window\n"},
      {"fact_tombstones", "fact_id", "", "", "'2020-01-01T00:00:00Z'", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
       "[Velmorant] Purged 1 fact tombstone(s) older than the retention window\n"},
      {"posting_tombstones", "posting_id", "", "", "'2020-01-01T00:00:00Z'", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
       "[Velmorant] Purged 1 posting tombstone(s) older than the retention window\n"},
  };
  // For tasks this gives the columns (task_id, deleted_at, title) with the rows ('old',
  // '2020-01-01 00:00:00', 'T') and ('recent', CURRENT_TIMESTAMP, 'T'). Tasks store a blank
  // between date and time, the other two tables a T and a Z, and the purge has to compare both
  // forms correctly.
  for (const auto& s : stores)
    exec(fmt::format("INSERT INTO {0} ({1}, deleted_at{2}) VALUES ('old', {3}{4}), ('recent', {5}{4})", s.table,
                     s.id_column, s.extra_columns, s.old_time, s.extra_values, s.recent_time));
  rescan();
  for (const auto& s : stores) {
    // All remaining ids are joined into one text, so this holds only if the old row is gone and
    // the recent one is still there.
    EXPECT_EQ(scalar(fmt::format("SELECT group_concat({}) FROM {}", s.id_column, s.table)), "recent") << s.table;
    EXPECT_THAT(out_, ::testing::HasSubstr(s.line));
  }
  // Nothing left to purge: no lines.
  rescan();
  EXPECT_THAT(out_, ::testing::Not(::testing::HasSubstr("tombstone(s) older")));
}

TEST_F(RescanTest, AbsentFoldersKeepTheirIndexAndAreFlaggedNotRecreated) {
  // The sync folder (the first root) sits on a "drive" that is unplugged, and
  // so does a second root; a third root's parent exists.
  const fs::path drive = dir_ / "drive";
  const fs::path sync_root = drive / "vault";
  const fs::path other = drive / "other";
  fs::create_directories(sync_root);
  fs::create_directories(other);
  ASSERT_TRUE(db::add_watch_root(db_path_, sync_root.string()).has_value());
  ASSERT_TRUE(db::add_watch_root(db_path_, other.string()).has_value());
  test_support::write_all(sync_root / "a.md", "On the drive.");
  test_support::write_all(other / "b.md", "Also on the drive.");
  rescan();
  ASSERT_EQ(chunks_of((sync_root / "a.md").string()), "1");

  // Renamed and not deleted, so that the same files can come back later in the test.
  fs::rename(drive, dir_ / "unplugged");
  rescan();
  EXPECT_FALSE(fs::exists(sync_root)) << "an empty stand-in would read as every file deleted";
  EXPECT_EQ(missing_flag(sync_root.string()), "1");
  EXPECT_EQ(missing_flag(other.string()), "1");
  EXPECT_EQ(chunks_of((sync_root / "a.md").string()), "1");
  EXPECT_EQ(chunks_of((other / "b.md").string()), "1");
  EXPECT_THAT(out_, ::testing::HasSubstr("[Velmorant] Watch directory missing, flagging rather than recreating: " +
                                         sync_root.string() + "\n"));

  // Plugged in again: flags clear. A sync folder deleted where its parent
  // still exists is brought back.
  fs::rename(dir_ / "unplugged", drive);
  fs::remove_all(sync_root);
  rescan();
  EXPECT_TRUE(fs::is_directory(sync_root));
  EXPECT_EQ(missing_flag(other.string()), "0");
  EXPECT_EQ(chunks_of((other / "b.md").string()), "1");
  // The purge ran before the folder was back; the next one drops its files.
  rescan();
  EXPECT_EQ(chunks_of((sync_root / "a.md").string()), "0");
}

TEST_F(RescanTest, WalkSkipsIgnoredFoldersLinksAndUnsupportedFiles) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  test_support::write_all(outside / "linked.md", "Through a link.");
  fs::create_symlink(outside, vault_ / "link");
  // The folder is ignored although its name is written with a capital letter.
  const std::vector<std::string> skipped = {write("node_modules/x.md", "dep"), write("Build/out.md", "build"),
                                            write("image.png", "png")};
  const std::string taken = write("sub/deep/note.md", "Deep note.");
  ::testing::internal::CaptureStdout();
  rescan_root(vault_.string(), db_path_, app_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(chunks_of(taken), "1");
  // Counts whatever was indexed under any path, so the linked file would be noticed under either
  // of its names.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT source_file) FROM embeddings"), "1");
}

// No reader can open a file below a path longer than the system's limit:
// it is counted as skipped with its reason, once, and goes with its folder.
TEST_F(RescanTest, AFileBelowAPathLongerThanTheSystemLimitIsSkippedWithItsReason) {
  ASSERT_TRUE(db::add_watch_root(db_path_, vault_.string()).has_value());
  // Forty folders of 120 letters and a slash add 4,840 bytes to the path, which is above the limit
  // of 4095.
  test_support::DeepFolder deep(vault_ / "top", std::string(120, 'd'), 40);
  ASSERT_TRUE(deep.made());
  const std::string far = deep.write("far.md", "Notes far below the top.");
  ASSERT_FALSE(far.empty());
  const std::string near = write("near.md", "Notes near the top.");
  rescan();
  EXPECT_EQ(chunks_of(near), "1");
  EXPECT_EQ(chunks_of(far), "0");
  const std::string reason = fmt::format("Path too long for the system ({} bytes, max 4095 bytes)", far.size());
  // The status and the reason are joined into one value so that a single query checks both.
  EXPECT_EQ(scalar("SELECT index_status || '|' || skip_reason FROM file_cache WHERE file_path = '" + far + "'"),
            "skipped|" + reason);
  EXPECT_THAT(out_, ::testing::HasSubstr("[Velmorant] Skipped " + far + ": " + reason + "\n"));
  EXPECT_THAT(recorder_.outcomes_of(far), ElementsAre("skipped"));

  // Remembered: the next rescan passes it over without a word.
  rescan();
  EXPECT_THAT(out_, ::testing::Not(::testing::HasSubstr(far)));
  EXPECT_THAT(out_, ::testing::Not(::testing::HasSubstr("Cleaned up")));
  EXPECT_EQ(cache_status(far), "skipped");
  EXPECT_THAT(recorder_.outcomes_of(far), ElementsAre("skipped"));

  // The short path of the top folder is all a rename needs, however deep the tree below it is. No
  // watcher runs here, so the next line reports the change by hand.
  fs::rename(vault_ / "top", dir_ / "top-moved-out");
  handle_path_change((vault_ / "top").string(), db_path_, app_);
  EXPECT_EQ(cache_status(far), "<none>");
  // The files below cannot be reached by their full paths, so the tree is removed step by step
  // from an open descriptor of its parent.
  const int parent = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_TRUE(test_support::remove_at_any_depth(parent, "top-moved-out"));
  ::close(parent);
}

TEST_F(RescanTest, LocalTimeFingerprintsAreConvertedOnceNotReindexed) {
  ASSERT_TRUE(db::add_watch_root(db_path_, vault_.string()).has_value());
  const std::string note = write("note.md", "Indexed under the old local-time fingerprint.");
  // The first entry is the access time and the second the modification time; fixing it makes the
  // stored text predictable.
  const timespec modified[2] = {{1740817812, 0}, {1740817812, 0}};  // 2025-03-01 08:30:12 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), modified, 0), 0);
  rescan();
  ASSERT_EQ(chunks_of(note), "1");
  ASSERT_EQ(scalar("SELECT last_modified FROM file_cache"), "2025-03-01T08:30:12+00:00");
  // The same instant as earlier versions stored it, in a zone two hours ahead.
  exec("UPDATE file_cache SET last_modified = '2025-03-01T10:30:12+02:00'");
  // 10:30:12 at +02:00 is 08:30:12 in UTC, the same instant as the file's own time. The rescan
  // must therefore see an unchanged file and only rewrite the stored text.
  rescan();
  EXPECT_THAT(out_, ::testing::HasSubstr("Skipping unmodified cached file: " + note));
  EXPECT_THAT(out_, ::testing::Not(::testing::HasSubstr("Ingesting or updating changed file")));
  EXPECT_EQ(scalar("SELECT last_modified FROM file_cache"), "2025-03-01T08:30:12+00:00");
}

TEST_F(RescanTest, FifosAreNeverOpenedAndUndecodableNamesStayOutOfTheIndex) {
  ASSERT_TRUE(db::add_watch_root(db_path_, vault_.string()).has_value());
  const std::string note = write("note.md", "A note after the pipe.");
  const std::string pipe = (vault_ / "pipe.txt").string();
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string profile_pipe = (vault_ / "profile.md").string();
  // The rescan also reads profile.md by itself, apart from the walk through the folder, so that
  // path needs a pipe as well.
  ASSERT_EQ(::mkfifo(profile_pipe.c_str(), 0600), 0);
  write("caf\xe9.txt", "A Latin-1 file name.");

  // Shared with the thread, which is detached and might otherwise use a promise that is gone.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // A separate thread lets the test notice a blocked rescan after 30 seconds instead of hanging
  // with it.
  std::thread([this, done, profile_pipe] {
    vault_rescan_task(db_path_, app_);
    handle_path_change(profile_pipe, db_path_, app_);  // as the watcher reports it
    done->set_value();
  }).detach();
  if (finished.wait_for(30s) != std::future_status::ready) {
    // Let the blocked reader go, so the process can end.
    for (const std::string& fifo : {pipe, profile_pipe}) {
      // With O_NONBLOCK this open succeeds only if a reader is waiting and fails at once
      // otherwise. Opening and closing gives that reader an end of file and sets it free.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    // The thread still uses this fixture, so the test may not return before it has ended.
    finished.wait();
    FAIL() << "the rescan or the watcher blocked on a FIFO";
  }
  EXPECT_EQ(chunks_of(note), "1");
  // The watcher never takes such a name; the rescan leaves it out too, so it
  // is neither indexed nor purged again at every rescan.
  const std::string indexed = "SELECT COUNT(*) FROM file_cache";
  // Only note.md has a row: the two pipes and the file with the undecodable name leave none, not
  // even as skipped.
  EXPECT_EQ(scalar(indexed), "1");
  ::testing::internal::CaptureStdout();
  vault_rescan_task(db_path_, app_);
  const std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(scalar(indexed), "1");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT source_file) FROM embeddings"), "1");
  EXPECT_THAT(second, ::testing::Not(::testing::HasSubstr("Cleaned up")));
}

}  // namespace

namespace {

TEST(WatchEvents, ErrorsArePrintedAndALostQueueStartsARescan) {
  int rescans = 0;
  // The handler for paths is left empty because an error carries no path; only the rescan callback
  // may run.
  ingestion::WatchContext context{"db", nullptr, {}, [&] { ++rescans; }};
  ::testing::internal::CaptureStderr();
  ingestion::on_watch_event(context, {std::unexpected(std::string("a folder could not be watched"))});
  // The flag after the error marks lost events: the changes are unknown, so only a full rescan can
  // catch up. The first error comes without it and is just printed, hence one rescan for two
  // errors.
  ingestion::on_watch_event(context, {std::unexpected(std::string("the event queue overflowed")), true});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Velmorant] Watch error: a folder could not be watched\n"
            "[Velmorant] Watch error: the event queue overflowed\n");
  EXPECT_EQ(rescans, 1);
  EXPECT_EQ(ingestion::pending_watch_event_count(), 0u);
}

}  // namespace
