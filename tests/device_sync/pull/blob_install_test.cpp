/*
 * Installs blobs from in-process peers into a temporary vault folder and checks what is left on
 * disk, in the sync manifest and in the stats, after success and after failure. The tests climb
 * from one blob written to one target, through a pulled file with its manifest row, to batches,
 * concurrent runs and the fetcher underneath. Most peers are plain BlobNode servers; scripted
 * handlers stand in where an answer must be cut, wrong or held back. A client has to be admitted
 * by a separate server before it pulls from it, while a node that pulls from its own address
 * already holds the blobs it asks for.
 */
#include "device_sync/pull/blob_install.hpp"

#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ctime>
#include <thread>
#include <condition_variable>

#include "db/core/connection.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/blob_node.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"

namespace {

using namespace device_sync;
using namespace device_sync::testing;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Whole seconds, as the wire timestamps are. A failed stat gives -1, which lies below every
// expected time here, so a missing file fails the comparison.
std::int64_t mtime_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// Members are built in order, so dir_ comes first: the key file path and root_ are both derived
// from it.
class BlobInstallTest : public ::testing::Test {
 protected:
  // This body runs before the members are destroyed, so idle database connections are closed while
  // the temporary folder and the key setting still exist.
  ~BlobInstallTest() override { db::close_idle_connections(); }
  TempDir dir_;
  ScopedEnv db_key_{"VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()};
  // Not created here. Tests that need the folder beforehand make it themselves; the others leave
  // that to the install.
  fs::path root_ = dir_ / "vault";
};

TEST_F(BlobInstallTest, InstallPutsTheWholeContentInPlaceWithThePeersEditTime) {
  BlobNode node(dir_, "node");
  // Taken once before the loop, so it is a lower bound for the files stamped with the current
  // time; the cases allow 5 seconds above it for the run.
  const std::int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> existing;       // the target's content before
    std::optional<std::string> leftover;       // an interrupted run's temporary file
    std::int64_t timestamp;
    std::pair<std::int64_t, std::int64_t> mtime;  // accepted range of the edit time
  } cases[] = {
      {"folder does not exist yet", "a/b/new.md", {}, {}, 1'600'000'000, {1'600'000'000, 1'600'000'000}},
      {"leftover temporary file", "notes.md", {}, "half of an old pull", 1'500'000'000, {1'500'000'000, 1'500'000'000}},
      {"replaces an existing file", "old.md", "old content", {}, 1'700'000'000, {1'700'000'000, 1'700'000'000}},
      {"future time is taken as now", "future.md", {}, {}, now + 100'000, {now, now + 5}},
      {"no time keeps the time of writing", "zero.md", {}, {}, 0, {now, now + 5}},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root_ / c.target;
    // Goes one level short of the target's folder on purpose: for a/b/new.md it makes a but not
    // a/b, so the install has to create the last folder itself.
    fs::create_directories(target.parent_path().parent_path());
    if (c.existing) {
      fs::create_directories(target.parent_path());
      test_support::write_all(target, *c.existing);
    }
    // The leftover sits at the very path the install will write to, so a run that refused an
    // existing temporary file or appended to it would fail the checks below.
    if (c.leftover) {
      fs::create_directories(target.parent_path());
      test_support::write_all(pull::temp_path_for(target), *c.leftover);
    }
    // The seed changes both length and bytes: the first case has 1048577 bytes, the second
    // 1048578. Every case thus has its own hash and cannot pass on the content of an earlier one.
    const std::string content = pattern((1 << 20) + seed, seed);
    ++seed;
    const BlobHash hash = node.add(content);

    // The node is puller and peer at once and already holds the blob, so this exercises the
    // writing, stamping and renaming rather than a transfer between two stores.
    auto installed =
        pull::install_blob_file(node.client(), node.addr(), target, blob_hash_text(hash), c.timestamp, c.target);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(test_support::read_all(target), content);
    EXPECT_FALSE(fs::exists(pull::temp_path_for(target)));
    // A fixed timestamp has equal bounds and must match to the second; the future and zero
    // timestamps accept the range from now to now + 5.
    EXPECT_GE(mtime_of(target), c.mtime.first);
    EXPECT_LE(mtime_of(target), c.mtime.second);
  }
  // The suffix is added after the full name, in the target's own folder, so the final rename stays
  // within one folder and doc.md and doc.txt get different temporary names.
  EXPECT_EQ(pull::temp_path_for(root_ / "x" / "doc.md"), root_ / "x" / "doc.md.velmorant-sync-tmp");
}

TEST_F(BlobInstallTest, AFailedInstallLeavesTheTargetAsItWasAndNoTemporaryFile) {
  BlobNode client(dir_, "client"), server(dir_, "server");
  server.admit(client);
  fs::create_directories(root_);
  // Held by the client already, so the cases that use this hash get past the download and fail at
  // a later step: making the folder or replacing the target.
  const BlobHash held = client.add("new content");

  const fs::path kept = root_ / "kept.md";
  test_support::write_all(kept, "old content");
  const fs::path folder_target = root_ / "folder.md";
  // A directory at the target path makes the rename of a regular file onto it fail; the inner
  // folder shows afterwards that nothing was cleared away to make room.
  fs::create_directories(folder_target / "inside");
  // The parent of this path is the regular file kept.md, so no folder can be made there.
  const fs::path under_file = root_ / "kept.md" / "below.md";
  // A blob held here that turns out damaged when it is written out.
  const BlobHash damaged = client.add("held, then damaged");
  // Overwrites the stored file under its old name with bytes of the same length. The store still
  // finds the blob by hash and its size still fits, so just a check of the content can notice the
  // damage.
  test_support::write_all(client.store->folder() / blob_hash_text(damaged), "held, then DAMAGED");

  // The first hash swaps two characters for ZZ and keeps the length, so it is refused for its
  // digits and not for its size.
  struct Case {
    std::string name;
    fs::path target;
    std::string hash;
    std::string error;
  } cases[] = {
      {"not a hash", kept, "ZZ" + blob_hash_text(held).substr(2), "invalid hash from peer: not lower-case hex digits"},
      {"peer does not hold it", kept, blob_hash_text(util::blake3("absent")),
       "download failed: connection closed by peer: blob not found (code 4)"},
      {"rename refused", folder_target, blob_hash_text(held), "replacing " + folder_target.string() + ": Is a directory"},
      {"folder cannot be made", under_file, blob_hash_text(held), "Not a directory"},
      // Neither leaves the folders it made for its file.
      {"peer refuses, in new folders", root_ / "refused" / "deep" / "new.md", blob_hash_text(util::blake3("absent")),
       "download failed: connection closed by peer: blob not found (code 4)"},
      {"held blob damaged, in new folders", root_ / "damaged" / "deep" / "new.md", blob_hash_text(damaged),
       "export failed: stored blob is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = pull::install_blob_file(client.client(), server.addr(), c.target, c.hash, 1'600'000'000, "x");
    ASSERT_FALSE(installed.has_value());
    // The whole text is compared, because it tells which step failed: checking the hash, download,
    // export, making the folder or replacing the target.
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_FALSE(fs::exists(pull::temp_path_for(c.target)));
  }
  // Looked at after the loop, so it covers both cases aimed at kept.md as well as the one that
  // tried to go below it.
  EXPECT_EQ(test_support::read_all(kept), "old content");
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_FALSE(fs::exists(root_ / "refused"));
  EXPECT_FALSE(fs::exists(root_ / "damaged"));
  // With no target folder to work in, the export must return an error rather than write somewhere
  // relative to the current directory.
  EXPECT_EQ(pull::export_blob(client.client(), held, "").error(), "cannot make an empty path absolute");
}

// A scheduled pass and an on-demand run can install the same file at once:
// neither may remove or rename the other's half-written temporary file.
TEST_F(BlobInstallTest, ConcurrentInstallsOfOneTargetNeverShareTheTemporaryFile) {
  BlobNode node(dir_, "node");
  fs::create_directories(root_);
  // Equal length but different bytes: a file mixed from both runs would have the right size, yet
  // equal neither content.
  const std::string contents[] = {pattern(2 << 20, 21), pattern(2 << 20, 22)};
  const std::string hashes[] = {blob_hash_text(node.add(contents[0])), blob_hash_text(node.add(contents[1]))};
  const fs::path target = root_ / "shared.md";

  std::atomic<int> failures{0};
  std::vector<std::thread> runs;
  for (int r = 0; r < 2; ++r) {
    // The run number is captured by value since the loop variable changes and then ends while the
    // threads still run; the rest is shared by reference and outlives the joins below.
    runs.emplace_back([&, r] {
      for (int i = 0; i < 15; ++i) {
        // Failures are counted and asserted after the join. With 15 installs in each of two
        // threads, even one of the 30 that lost its temporary file to the other run shows up.
        if (!pull::install_blob_file(node.client(), node.addr(), target, hashes[r], 0, "shared.md")) ++failures;
      }
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = test_support::read_all(target);
  // Which run renames last is left open, so either content is right as long as it is whole.
  EXPECT_TRUE(final_content == contents[0] || final_content == contents[1]);
  EXPECT_FALSE(fs::exists(pull::temp_path_for(target)));
}

TEST_F(BlobInstallTest, APulledFileIsRecordedInTheManifestAndTheStatsOnlyOnceInstalled) {
  BlobNode client(dir_, "client"), server(dir_, "server");
  server.admit(client);
  const std::string content = pattern(300'000, 9);
  const BlobHash hash = server.add(content);
  // The last field, the size, is left empty, so the size in the manifest row below has to come
  // from the content that was installed.
  const WireEntry entry{"notes/plan.md", blob_hash_text(hash), false, 1'650'000'000, std::nullopt};
  const fs::path target = root_ / "notes" / "plan.md";

  SyncStats stats;
  // The failing pull goes first, while the stats and the manifest are still empty, so anything it
  // recorded would stand out.
  const WireEntry absent{"notes/absent.md", blob_hash_text(util::blake3("absent")), false, 1'650'000'000, std::nullopt};
  EXPECT_FALSE(pull::install_pulled_file(client.client(), server.addr(), client.db_path, root_ / "notes" / "absent.md",
                                         absent, stats));
  EXPECT_TRUE(stats.downloaded.empty());
  // Two layers: the outer value says the query worked, the inner one whether a row exists. Here
  // the query must work and find no row.
  EXPECT_FALSE(db::get_manifest_entry(client.db_path, "notes/absent.md")->has_value());

  auto installed = pull::install_pulled_file(client.client(), server.addr(), client.db_path, target, entry, stats);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(stats.downloaded, std::vector<std::string>{"notes/plan.md"});
  EXPECT_EQ(test_support::read_all(target), content);
  const auto row = db::get_manifest_entry(client.db_path, "notes/plan.md");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((**row)["content_hash"], entry.content_hash);
  EXPECT_EQ((**row)["size"], 300'000);
  EXPECT_EQ((**row)["mtime"], 1'650'000'000);
  // A null deletion time marks the row as a file that is present.
  EXPECT_TRUE((**row)["deleted_at"].is_null());
}

// A batch runs its installs side by side: each file still lands whole in its
// own place, the outcomes and the downloaded list keep the batch's order, and
// one failing file (absent on the peer, or a new file that appeared at its
// target meanwhile) fails alone and keeps what is there.
TEST_F(BlobInstallTest, ABatchInstallsSideBySideAndFailsOnlyItsOwnFiles) {
  BlobNode client(dir_, "client"), server(dir_, "server");
  server.admit(client);
  fs::create_directories(root_);
  // Three times the number of installs in flight, so the batch cannot be started all at once. The
  // fixed positions below go up to 20, so kInstallsInFlight has to stay at 7 or more; at 6 the
  // batch would have 18 files.
  const std::size_t n = 3 * pull::kInstallsInFlight;
  const std::size_t absent = 7, appeared = 12, replaced = 20;
  std::vector<pull::PulledFile> files;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < n; ++i) {
    // Length and seed both depend on the index, so a file that landed in another's place would
    // differ in size as well as in bytes.
    contents.push_back(pattern(1000 + 7919 * i, static_cast<std::uint32_t>(100 + i)));
    // Five folders shared by the whole batch: file0, file5 and file10 all go to f0/sub, so
    // installs running side by side need the same new folder.
    const std::string relative = "f" + std::to_string(i % 5) + "/sub/file" + std::to_string(i) + ".md";
    const std::string hash = i == absent ? blob_hash_text(util::blake3("absent")) : blob_hash_text(server.add(contents[i]));
    files.push_back({root_ / relative,
                     WireEntry{relative, hash, false, 1'600'000'000 + static_cast<std::int64_t>(i), std::nullopt},
                     i == replaced});
  }
  // Both targets hold a file before the batch starts. The one flagged as replaceable must be
  // overwritten; the other must be kept and reported as an existing file.
  for (const std::size_t i : {appeared, replaced}) {
    fs::create_directories(files[i].target.parent_path());
    test_support::write_all(files[i].target, "made here meanwhile");
  }

  SyncStats stats;
  const auto outcomes = pull::install_pulled_files(client.client(), server.addr(), client.db_path, files, stats);
  ASSERT_EQ(outcomes.size(), n);
  // Filled in batch order from the successes, to be compared with the downloaded list as a whole:
  // a list in order of completion would fail.
  std::vector<std::string> installed;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(files[i].entry.relative_path);
    const auto row = db::get_manifest_entry(client.db_path, files[i].entry.relative_path);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(fs::exists(pull::temp_path_for(files[i].target)));
    if (i == absent || i == appeared) {
      ASSERT_FALSE(outcomes[i].has_value());
      EXPECT_EQ(outcomes[i].error(), i == absent ? "download failed: connection closed by peer: blob not found (code 4)"
                                                 : "replacing " + files[i].target.string() + ": File exists");
      // A failed file must not get a manifest row, even where a file from elsewhere exists at its
      // target.
      EXPECT_FALSE(row->has_value());
      continue;
    }
    ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error();
    installed.push_back(files[i].entry.relative_path);
    EXPECT_EQ(test_support::read_all(files[i].target), contents[i]);
    // Timestamps differ by one second from file to file, so a time set on the wrong file is
    // noticed.
    EXPECT_EQ(mtime_of(files[i].target), files[i].entry.timestamp);
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((**row)["content_hash"], files[i].entry.content_hash);
    EXPECT_EQ((**row)["size"], static_cast<std::int64_t>(contents[i].size()));
  }
  EXPECT_FALSE(fs::exists(files[absent].target));
  EXPECT_EQ(test_support::read_all(files[appeared].target), "made here meanwhile");
  EXPECT_EQ(stats.downloaded, installed);
}

// Every file below `root`: "path=size@mtime:hash", in path order.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  // A root that was never made gives an empty list, where iterating over it would throw.
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    // Folders are listed too, with a trailing slash, so an empty folder left by a failed install
    // makes two trees differ.
    if (!entry.is_regular_file()) {
      out.push_back(relative + "/");
      continue;
    }
    const std::string content = test_support::read_all(entry.path());
    out.push_back(relative + "=" + std::to_string(content.size()) + "@" + std::to_string(mtime_of(entry.path())) +
                  ":" + util::to_hex(util::blake3(content)));
  }
  // The directory iterator promises no order, so the lists are sorted before they can be compared.
  std::sort(out.begin(), out.end());
  return out;
}

// The manifest rows as "path hash size mtime".
std::vector<std::string> rows_of(const std::string& db_path) {
  std::vector<std::string> out;
  const auto rows = db::list_sync_manifest_rows(db_path, true);
  // Rows stay in the order the query gives them, so comparing two databases this way also compares
  // that order.
  for (const auto& row : rows.value())
    out.push_back(row.relative_path + " " + row.content_hash + " " + std::to_string(row.size) + " " +
                  std::to_string(row.mtime));
  return out;
}

// Content received straight into the target's temporary file (small files
// asked for together, large ones streamed) ends exactly as content exported
// from the puller's own store does: the same files, edit times, rows,
// outcomes and order; and the puller's store keeps no copy of it.
TEST_F(BlobInstallTest, ContentReceivedStraightIntoPlaceEndsAsAnExportFromTheStoreWould) {
  BlobNode server(dir_, "server"), direct(dir_, "direct"), stored(dir_, "stored");
  server.admit(direct);
  server.admit(stored);
  // Includes an empty file, 65'536 with its neighbours on both sides, and 1 twice; the seed
  // differs, so the two one-byte files are still made separately.
  const std::size_t sizes[] = {0, 1, 700, 65'535, 65'536, 65'537, 300'000, (1 << 20) + 5, 12, 4096, 9'000, 1};
  std::vector<pull::PulledFile> direct_files, stored_files;
  std::uint32_t seed = 500;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string content = pattern(sizes[i], ++seed);
    const std::string hash = blob_hash_text(server.add(content));
    // The one difference between the two pullers: this one has the content in its store beforehand
    // and exports it, while the other must receive it from the server.
    stored.add(content);
    const std::string relative = "d" + std::to_string(i % 3) + "/deeper/f" + std::to_string(i) + ".bin";
    const WireEntry entry{relative, hash, false, 1'600'000'000 + static_cast<std::int64_t>(i), sizes[i]};
    direct_files.push_back({dir_ / "direct-root" / relative, entry, false});
    stored_files.push_back({dir_ / "stored-root" / relative, entry, false});
  }
  // One the peer does not hold, among the small ones.
  const WireEntry absent{"d0/absent.md", blob_hash_text(util::blake3("absent")), false, 1'600'000'000, 6};
  // Inserted at the same index in both lists so that outcomes can be compared by position. It
  // falls between the files of 700 and 65'535 bytes, and the 6 is the true length of its content.
  direct_files.insert(direct_files.begin() + 3, {dir_ / "direct-root" / absent.relative_path, absent, false});
  stored_files.insert(stored_files.begin() + 3, {dir_ / "stored-root" / absent.relative_path, absent, false});

  SyncStats direct_stats, stored_stats;
  const auto from_peer =
      pull::install_pulled_files(direct.client(), server.addr(), direct.db_path, direct_files, direct_stats);
  const auto from_store =
      pull::install_pulled_files(stored.client(), server.addr(), stored.db_path, stored_files, stored_stats);
  ASSERT_EQ(from_peer.size(), from_store.size());
  for (std::size_t i = 0; i < from_peer.size(); ++i) {
    SCOPED_TRACE(direct_files[i].entry.relative_path);
    EXPECT_EQ(from_peer[i].has_value(), from_store[i].has_value());
    if (!from_peer[i]) {
      // The texts must agree as well, so a caller cannot tell from a failure which way the content
      // was to come.
      EXPECT_EQ(from_peer[i].error(), from_store[i].error());
    }
  }
  EXPECT_EQ(from_peer[3].error(), "download failed: connection closed by peer: blob not found (code 4)");
  EXPECT_EQ(direct_stats.downloaded, stored_stats.downloaded);
  // Twelve files out of thirteen entries: the absent one alone is missing from the list.
  EXPECT_EQ(direct_stats.downloaded.size(), std::size(sizes));
  EXPECT_EQ(tree_of(dir_ / "direct-root"), tree_of(dir_ / "stored-root"));
  EXPECT_EQ(rows_of(direct.db_path), rows_of(stored.db_path));
  // The direct puller wrote to the targets without leaving blobs in its store, which would
  // otherwise hold every pulled file twice.
  EXPECT_TRUE(fs::is_empty(direct.store->folder()));
}

// A peer over the batch protocol that answers each request for `contents`
// with `answer(content)`: the bytes it sends, and whether it then drops the
// connection.
ProtocolHandler answering(std::map<std::string, std::string> contents,
                          std::function<std::pair<std::string, bool>(const std::string&)> answer) {
  return [contents = std::move(contents), answer = std::move(answer)](
             std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
    for (;;) {
      // A request is the 64 characters of a hash in text form, which is also the map key. A read
      // that fails means no further request will come, and ends the handler normally.
      auto request = co_await c->read_exact(64);
      if (!request) co_return std::expected<void, std::string>{};
      const auto found = contents.find(*request);
      if (found == contents.end()) {
        // Closing ends the whole connection and not just this request, so blobs asked for after
        // the unknown one on it get no answer either.
        co_await c->close(kBlobNotFoundCode, "blob not found");
        co_return std::expected<void, std::string>{};
      }
      const auto [bytes, drop] = answer(found->second);
      // A drop returns without a close code, so the puller sees the connection break and gets no
      // reason. Otherwise the loop serves the next request on the same connection.
      if (auto sent = co_await c->write(bytes); !sent || drop) co_return std::expected<void, std::string>{};
    }
  };
}

std::string with_length(std::uint64_t length, std::string_view body) {
  // The length goes first, as 8 bytes with the lowest first: 300'000 becomes e0 93 04 followed by
  // five zero bytes. It is passed apart from the body so that a test can announce more than it
  // sends.
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return out + std::string(body);
}

// A transfer cut in the middle, or content that does not match, leaves the
// target as it was, no temporary file and none of the folders made for it;
// the files around it, asked for with it, install as usual.
TEST_F(BlobInstallTest, ATransferCutOrWrongLeavesNothingOfItBehind) {
  const std::string cut_large = pattern(300'000, 1), cut_small = pattern(5'000, 2), wrong_small = pattern(3'000, 3);
  std::map<std::string, std::string> contents;
  std::vector<std::string> smalls;
  for (int i = 0; i < 6; ++i) smalls.push_back(pattern(100 + 50 * i, 10 + i));
  for (const auto& c : smalls) contents[blob_hash_text(util::blake3(c))] = c;
  // The keys are the hashes of the true contents, so the peer accepts these requests and the fault
  // lies purely in what it answers.
  for (const auto* c : {&cut_large, &cut_small, &wrong_small}) contents[blob_hash_text(util::blake3(*c))] = *c;
  // Three faults: 100'000 of 300'000 bytes and then a drop, 100 of 5'000 and then a drop, and the
  // full 3'000 bytes with wrong content on a connection that stays open. The last is caught by its
  // hash alone.
  const auto answer = [&](const std::string& content) -> std::pair<std::string, bool> {
    if (content == cut_large) return {with_length(content.size(), content.substr(0, 100'000)), true};
    if (content == cut_small) return {with_length(content.size(), content.substr(0, 100)), true};
    if (content == wrong_small) return {with_length(content.size(), std::string(content.size(), 'x')), false};
    return {with_length(content.size(), content), false};
  };
  // The handler runs on until the server is gone and its answer refers to the strings above, so
  // those must be declared before the server and outlive it.
  BlobNode server(dir_, "server", answering(contents, answer), true), client(dir_, "client");
  server.admit(client);
  fs::create_directories(root_);
  test_support::write_all(root_ / "old.md", "old content");

  struct Case {
    std::string relative;
    const std::string* content;
    bool may_replace;
    std::string error;  // empty: installs
  };
  const std::string cut = "download failed: ";
  // Good files stand before, between and after the bad ones, so they must survive a connection
  // that broke under a neighbour. Both old.md entries may replace the file, so nothing but their
  // failed transfer keeps the old content.
  const std::vector<Case> cases = {
      {"s/0.md", &smalls[0], false, ""},
      {"new/deep/cut-small.md", &cut_small, false, cut},
      {"s/1.md", &smalls[1], false, ""},
      {"s/2.md", &smalls[2], false, ""},
      {"old.md", &wrong_small, true, "download failed: content does not match its hash"},
      {"s/3.md", &smalls[3], false, ""},
      {"other/new/cut-large.bin", &cut_large, false, cut},
      {"old.md", &cut_large, true, cut},
      {"s/4.md", &smalls[4], false, ""},
      {"s/5.md", &smalls[5], false, ""},
  };
  std::vector<pull::PulledFile> files;
  for (const auto& c : cases)
    files.push_back({root_ / c.relative,
                     WireEntry{c.relative, blob_hash_text(util::blake3(*c.content)), false, 1'600'000'000,
                               c.content->size()},
                     c.may_replace});
  SyncStats stats;
  const auto outcomes = pull::install_pulled_files(client.client(), server.addr(), client.db_path, files, stats);
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].relative);
    if (cases[i].error.empty()) {
      ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error();
      EXPECT_EQ(test_support::read_all(root_ / cases[i].relative), *cases[i].content);
    } else {
      ASSERT_FALSE(outcomes[i].has_value());
      // For a cut just the beginning is fixed, as the rest depends on how the break reaches the
      // puller.
      EXPECT_TRUE(outcomes[i].error().starts_with(cases[i].error)) << outcomes[i].error();
    }
    EXPECT_FALSE(fs::exists(pull::temp_path_for(root_ / cases[i].relative)));
  }
  EXPECT_EQ(test_support::read_all(root_ / "old.md"), "old content");
  // Both new/deep and other/new were needed for the temporary files of the cut transfers; the
  // upper folders must go as well, not just the innermost.
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_FALSE(fs::exists(root_ / "other"));
  EXPECT_TRUE(fs::is_empty(client.store->folder()));
}

// A peer that holds each blob request until the test lets it go, and then
// refuses it.
class HeldRefusals {
 public:
  // Each request parks on a timer that is listed in held_ under its hash; cancelling the timer
  // lets the coroutine go on to the refusal. The handler keeps a pointer to this object, which
  // must therefore outlive the server.
  ProtocolHandler handler() {
    return [this](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, std::string>> {
      auto request = co_await c->read_exact(64);
      if (!request) co_return std::expected<void, std::string>{};
      // The timer lives in the coroutine's frame and is never meant to expire: the hour is just
      // far longer than the test takes.
      asio::steady_timer held(co_await asio::this_coro::executor, std::chrono::hours(1));
      {
        // The lock is confined to this block so that it is not held across the wait, during which
        // the test's thread needs it to look for the request.
        util::MutexLock lock(m_);
        held_[*request] = &held;
      }
      changed_.notify_all();
      boost::system::error_code released;
      // Cancelling completes the wait with an error; redirecting it into a variable keeps it from
      // being thrown and skipping the refusal.
      co_await held.async_wait(asio::redirect_error(asio::use_awaitable, released));
      {
        util::MutexLock lock(m_);
        // Removed before the frame and its timer go away, so refuse cannot find a dangling
        // pointer.
        held_.erase(*request);
      }
      co_await c->close(kBlobNotFoundCode, "blob not found");
      co_return std::expected<void, std::string>{};
    };
  }
  // Waits until the request for `hash` is held; whether it came.
  bool wait_held(const BlobHash& hash) {
    // Returns false after 60 seconds without the request, so a pull that never asks fails the test
    // and does not hang it.
    util::MutexLock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&]() REQUIRES(m_) { return held_.contains(blob_hash_text(hash)); });
  }
  // Lets the request for `hash` go to its refusal, on the peer's thread.
  void refuse(Endpoint& peer, const BlobHash& hash) {
    // The cancel runs on the peer's own executor because a timer must not be used from two threads
    // at once. A hash that is not held is passed over silently.
    peer.run<bool>([&]() -> asio::awaitable<bool> {
      util::MutexLock lock(m_);
      if (const auto found = held_.find(blob_hash_text(hash)); found != held_.end()) found->second->cancel();
      co_return true;
    });
  }

 private:
  util::Mutex m_;
  std::condition_variable_any changed_;
  // Points to timers owned by the waiting coroutines; an entry is valid from its insertion until
  // its coroutine erases it.
  std::map<std::string, asio::steady_timer*> held_ GUARDED_BY(m_);
};

// Two installs in one new folder fail in turn, the one that made the folder
// first, while the other's file is still there: the folder goes all the
// same once the last of them has failed.
TEST_F(BlobInstallTest, InstallsFailingInTurnLeaveNoneOfTheFoldersMadeForThem) {
  // Declared before the server, whose handler points to it, so that it is destroyed after it.
  HeldRefusals peer;
  BlobNode server(dir_, "server", peer.handler(), true), client(dir_, "client");
  server.admit(client);
  fs::create_directories(root_);
  const std::string contents[] = {pattern(200'000, 1), pattern(200'000, 2)};
  const std::string names[] = {"fresh/deep/first.bin", "fresh/deep/second.bin"};
  pull::PulledFileInstaller installer(client.client(), server.addr(), client.db_path);
  for (int i = 0; i < 2; ++i) {
    installer.add({root_ / names[i],
                   WireEntry{names[i], blob_hash_text(util::blake3(contents[i])), false, 0, contents[i].size()}});
    // Waiting after each add fixes the order: the first install has made the folders and is held
    // at the peer before the second one starts.
    ASSERT_TRUE(peer.wait_held(util::blake3(contents[i])));
  }
  peer.refuse(*server.endpoint, util::blake3(contents[0]));
  // The first has failed once its temporary file is gone.
  while (fs::exists(pull::temp_path_for(root_ / names[0]))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // By now the first install has failed while the second still had its file in the folder, so the
  // removal of fresh falls to the second.
  peer.refuse(*server.endpoint, util::blake3(contents[1]));
  SyncStats stats;
  for (const auto& outcome : installer.finish(stats)) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "download failed: connection closed by peer: blob not found (code 4)");
  }
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
  // The root existed before the installs, so the clean-up has to stop below it.
  EXPECT_TRUE(fs::is_directory(root_));
}

// Small blobs asked for together come in order up to the first that fails;
// from there the fetcher starts afresh, one blob at a time, and each gets
// its own outcome.
TEST_F(BlobInstallTest, SmallBlobsAskedForTogetherStopAtTheFirstFailure) {
  const std::string good[] = {pattern(10, 1), pattern(20'000, 2), pattern(65'536, 3)};
  const std::string cut = pattern(4'000, 4), longer = pattern(300, 5);
  std::map<std::string, std::string> contents;
  for (const auto* c : {&good[0], &good[1], &good[2], &cut, &longer}) contents[blob_hash_text(util::blake3(*c))] = *c;
  const auto answer = [&](const std::string& content) -> std::pair<std::string, bool> {
    if (content == cut) return {with_length(content.size(), content.substr(0, 10)), true};
    return {with_length(content.size(), content), false};
  };
  BlobNode server(dir_, "server", answering(contents, answer), true), client(dir_, "client");
  server.admit(client);
  const auto want = [](const std::string& content, std::uint64_t declared) {
    // The declared size is given apart from the content, so a case can ask for a blob under a size
    // it does not have.
    return std::pair<BlobHash, std::uint64_t>(util::blake3(content), declared);
  };
  // In the third case the blob has 300 bytes but 299 are declared, so the result stops after the
  // first entry, although the last one is held by the peer and correct.
  struct Case {
    const char* what;
    std::vector<std::pair<BlobHash, std::uint64_t>> wanted;
    std::vector<std::string> got;
  } cases[] = {
      {"all there", {want(good[0], 10), want(good[1], 20'000), want(good[2], 65'536)}, {good[0], good[1], good[2]}},
      {"one cut", {want(good[0], 10), want(cut, 4'000), want(good[1], 20'000)}, {good[0]}},
      {"one longer than declared", {want(good[1], 20'000), want(longer, 299), want(good[0], 10)}, {good[1]}},
      {"one the peer lacks", {want(good[2], 65'536), want("absent", 6), want(good[0], 10)}, {good[2]}},
  };
  // One fetcher serves all the cases, so each case after a failure also checks that nothing of the
  // broken connection is carried over.
  BlobFetcher fetcher(client.client(), server.addr());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is the unbroken run of successes from the front, without a marker for the
    // failure: its length tells the caller where to go on.
    EXPECT_EQ(fetcher.fetch_small(c.wanted), c.got);
    // The next fetch works on a connection of its own.
    auto writer = BlobWriter::to_new_file(dir_ / "next", util::blake3(good[0]));
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(fetcher.fetch_into(util::blake3(good[0]), 10, *writer).has_value());
    EXPECT_EQ(test_support::read_all(dir_ / "next"), good[0]);
    // Removed so that the next case can again create the file as a new one.
    fs::remove(dir_ / "next");
  }
  EXPECT_TRUE(fs::is_empty(client.store->folder()));
}

}  // namespace

// A written file keeps its target's turn until its group is committed. Two
// pulls that install the same new files at once (from two devices) must
// still both end, each file whole in its place.
TEST_F(BlobInstallTest, TwoPullsOfTheSameFilesBothEndWithEveryFileWhole) {
  // The fixture and helpers from the unnamed namespace above can still be used here, as this is
  // the same translation unit.
  BlobNode node(dir_, "node");
  fs::create_directories(root_);
  // More than two full rounds of installs in flight, so each pull must finish some files and free
  // their turns before it can start the rest.
  const std::size_t n = 2 * pull::kInstallsInFlight + 8;
  std::vector<pull::PulledFile> pulls[2];
  std::vector<std::string> contents[2];
  for (int p = 0; p < 2; ++p) {
    for (std::size_t i = 0; i < n; ++i) {
      // The two pulls want different bytes of the same length for each target: file0 has 3000
      // bytes in both, from seed 0 in one and 1000 in the other. A mixed file would match neither.
      contents[p].push_back(pattern(3000 + 131 * i, static_cast<std::uint32_t>(1000 * p + i)));
      const std::string relative = "shared/" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".md";
      pulls[p].push_back({root_ / relative,
                          WireEntry{relative, blob_hash_text(node.add(contents[p][i])), false, 0, std::nullopt}, true});
    }
  }
  std::vector<std::expected<void, std::string>> outcomes[2];
  {
    // The threads join at the end of this block, so the outcomes are complete before they are
    // read. If the pulls blocked each other, the test would hang here.
    std::vector<std::jthread> runs;
    for (int p = 0; p < 2; ++p)
      runs.emplace_back([&, p] {
        // Stats and the file list are local to the thread and each pull writes its own outcomes
        // slot, so the threads share just the node, its database and the target folders.
        SyncStats stats;
        // The second pull takes the files the other way round, so each
        // holds turns the other waits for.
        std::vector<pull::PulledFile> files = pulls[p];
        if (p == 1) std::reverse(files.begin(), files.end());
        outcomes[p] = pull::install_pulled_files(node.client(), node.addr(), node.db_path, files, stats);
      });
  }
  for (int p = 0; p < 2; ++p)
    for (const auto& outcome : outcomes[p]) ASSERT_TRUE(outcome.has_value()) << outcome.error();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string content = test_support::read_all(pulls[0][i].target);
    // The pull that came last wins a target, and that can differ from file to file, so each is
    // checked against both contents.
    EXPECT_TRUE(content == contents[0][i] || content == contents[1][i]) << pulls[0][i].entry.relative_path;
    EXPECT_FALSE(fs::exists(pull::temp_path_for(pulls[0][i].target)));
  }
}
