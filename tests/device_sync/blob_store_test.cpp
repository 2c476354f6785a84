#include "device_sync/blob_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace {

using namespace device_sync;
namespace fs = std::filesystem;
using test_support::TempDir;

// Bytes that differ from piece to piece, so a misplaced piece changes the hash.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string b3sum(const fs::path& file) {
  const std::string command = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  std::string text = read ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Everything in the store folder that is not a complete blob.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!parse_blob_hash(name)) found.push_back(name);
  }
  return found;
}

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    auto opened = BlobStore::open(folder_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = *opened;
  }
  TempDir dir_;
  fs::path folder_ = dir_ / "device-sync-blobs";
  std::shared_ptr<BlobStore> store_;
};

TEST(BlobHashText, OnlySixtyFourLowerCaseHexDigitsAreAHash) {
  const std::string good(64, 'a');
  EXPECT_TRUE(parse_blob_hash(good).has_value());
  EXPECT_EQ(blob_hash_text(*parse_blob_hash(good)), good);
  const std::string refused[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(64, 'A'),
      std::string(63, 'a') + 'g',
      std::string(63, 'a') + '\0',
      "../" + std::string(61, 'a'),
      "/" + std::string(63, 'a'),
      "",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_blob_hash(text).has_value()) << text;
}

TEST(BlobStoreFolder, SitsBesideTheDatabase) {
  EXPECT_EQ(blob_store_folder("/data/VelmorantDrive/memory.db"), fs::path("/data/VelmorantDrive/device-sync-blobs"));
  EXPECT_EQ(blob_store_folder("memory.db"), fs::path("device-sync-blobs"));
}

// Sizes around the 1 MiB piece the store streams in, and an empty file.
TEST_F(BlobStoreTest, ImportNamesTheBlobByTheHashB3sumComputesAndExportCopiesItBack) {
  const std::size_t sizes[] = {0, 1, 1024, 1 << 20, (1 << 20) + 1, (7 << 19) + 3};
  unsigned seed = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const fs::path source = dir_ / ("source-" + std::to_string(size));
    const std::string content = pattern(size, ++seed);
    test_support::write_all(source, content);

    auto hash = store_->import_file(source);
    ASSERT_TRUE(hash.has_value()) << hash.error();
    EXPECT_EQ(blob_hash_text(*hash), b3sum(source));
    EXPECT_TRUE(store_->has_complete(*hash));

    const fs::path copy = dir_ / ("copy-" + std::to_string(size));
    ASSERT_TRUE(store_->export_to(*hash, copy).has_value());
    EXPECT_EQ(test_support::read_all(copy), content);
    // A second import of the same content keeps one blob.
    EXPECT_EQ(store_->import_file(source), hash);
  }
  EXPECT_TRUE(leftovers(folder_).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), std::size(sizes));
}

TEST_F(BlobStoreTest, ContentThatDoesNotMatchTheExpectedHashIsNotKept) {
  const BlobHash expected = util::blake3("the peer promised this");
  auto writer = store_->begin_write(expected);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write(std::string_view("the peer promised thiz")).has_value());
  auto committed = writer->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), "content does not match its hash");
  EXPECT_FALSE(store_->has_complete(expected));
  EXPECT_FALSE(store_->has_complete(util::blake3("the peer promised thiz")));
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(BlobStoreTest, InterruptedWritesLeaveNoBlob) {
  const std::string content = pattern(3 << 20, 7);
  const BlobHash hash = util::blake3(content);
  {
    // Abandoned in the process (an error on the way): the temporary file goes.
    auto writer = store_->begin_write(hash);
    ASSERT_TRUE(writer->write(std::string_view(content).substr(0, 1 << 20)).has_value());
  }
  EXPECT_TRUE(fs::is_empty(folder_));

  // Killed half-way: only a temporary file stays, never a blob under the
  // hash name, and the next open clears it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = store_->begin_write(hash);
    if (writer) (void)writer->write(std::string_view(content).substr(0, 2 << 20));
    ::_exit(writer ? 9 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_FALSE(store_->has_complete(hash));
  EXPECT_EQ(leftovers(folder_).size(), 1u);
  // A write still in progress when the store is opened again (a pull
  // running across a stop and a start) keeps its file and completes.
  auto live = store_->begin_write(hash);
  ASSERT_TRUE(live->write(std::string_view(content).substr(0, 1 << 20)).has_value());
  ASSERT_TRUE(BlobStore::open(folder_).has_value());
  EXPECT_EQ(leftovers(folder_).size(), 1u);
  ASSERT_TRUE(live->write(std::string_view(content).substr(1 << 20)).has_value());
  EXPECT_EQ(live->commit(), hash);
  EXPECT_TRUE(leftovers(folder_).empty());
}

// The store remembers the blobs it has seen complete; one removed behind its
// back is found missing when it is opened, and a later import restores it.
TEST_F(BlobStoreTest, ABlobRemovedBehindTheStoresBackIsForgottenOnceItFailsToOpen) {
  const fs::path source = dir_ / "source";
  test_support::write_all(source, "remembered");
  auto hash = store_->import_file(source);
  ASSERT_TRUE(hash.has_value());
  ASSERT_TRUE(store_->has_complete(*hash));
  fs::remove(folder_ / blob_hash_text(*hash));
  EXPECT_FALSE(store_->open_blob(*hash).has_value());
  EXPECT_FALSE(store_->has_complete(*hash));
  EXPECT_EQ(store_->import_file(source), hash);
  EXPECT_TRUE(store_->has_complete(*hash));
  EXPECT_TRUE(store_->open_blob(*hash).has_value());
}

TEST_F(BlobStoreTest, ADamagedBlobIsRefusedOnExportAndDropped) {
  const fs::path source = dir_ / "source";
  const std::string content = pattern(2 << 20, 3);
  test_support::write_all(source, content);
  auto hash = store_->import_file(source);
  ASSERT_TRUE(hash.has_value());
  {
    const int fd = ::open((folder_ / blob_hash_text(*hash)).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char byte = static_cast<char>(content[1500000] ^ 0x01);
    ASSERT_EQ(::pwrite(fd, &byte, 1, 1500000), 1);
    ::close(fd);
  }
  const fs::path copy = dir_ / "copy";
  auto exported = store_->export_to(*hash, copy);
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error(), "stored blob is damaged");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(store_->has_complete(*hash));
  // A fresh import of the live file restores it.
  EXPECT_EQ(store_->import_file(source), hash);
  EXPECT_TRUE(store_->export_to(*hash, copy).has_value());
}

TEST_F(BlobStoreTest, ExportNeverWritesOverAFileOrThroughALink) {
  const fs::path source = dir_ / "source";
  test_support::write_all(source, "content");
  auto hash = store_->import_file(source);
  ASSERT_TRUE(hash.has_value());

  const fs::path existing = dir_ / "existing";
  test_support::write_all(existing, "keep me");
  EXPECT_FALSE(store_->export_to(*hash, existing).has_value());
  EXPECT_EQ(test_support::read_all(existing), "keep me");

  const fs::path link = dir_ / "link";
  fs::create_symlink(dir_ / "elsewhere", link);
  EXPECT_FALSE(store_->export_to(*hash, link).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  EXPECT_FALSE(store_->export_to(*hash, "relative/path").has_value());
  EXPECT_FALSE(store_->export_to(util::blake3("not held"), dir_ / "missing").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(BlobStoreTest, ImportRefusesFilesOverTheLimitAndWhatIsNoFile) {
  const fs::path big = dir_ / "big";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImportSize) + 1), 0);  // sparse: no disk used
    ::close(fd);
  }
  auto refused = store_->import_file(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "file is larger than the 524288000-byte import limit");
  EXPECT_FALSE(store_->import_file(dir_.path()).has_value());
  EXPECT_FALSE(store_->import_file(dir_ / "absent").has_value());
  EXPECT_TRUE(fs::is_empty(folder_));
}

// Reads whatever a reader gives, to its end.
std::string read_through(BlobReader& reader) {
  std::string out;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = reader.read(std::span<std::uint8_t>(buffer, sizeof buffer));
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// A file offered for its hash is served from where it lies, not copied,
// until anything about it changes: then it is never served for the old
// hash, even where size and edit time are put back as they were.
TEST_F(BlobStoreTest, AnOfferedFileIsServedOnlyWhileItIsUnchanged) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // nothing: left alone
  } cases[] = {
      {"left alone", {}},
      {"same size and edit time, other bytes",
       [](const fs::path& file) {
         struct stat st;
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         test_support::write_all(file, pattern(3000, 99));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"appended to", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
      {"replaced by another file", [](const fs::path& file) {
         test_support::write_all(file.string() + ".new", pattern(3000, 1));
         fs::rename(file.string() + ".new", file);
       }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      // Moving its folder away keeps every detail of the file itself; a
      // link where it was then leads to that very file.
      {"a link to the same file in its place",
       [](const fs::path& file) {
         const fs::path folder = file.parent_path(), moved = folder.string() + "-moved";
         fs::rename(folder, moved);
         fs::create_directory(folder);
         fs::create_symlink(moved / file.filename(), file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dir_ / "offers");
    const fs::path file = dir_ / "offers" / "offered.bin";
    const std::string content = pattern(3000, 1);
    test_support::write_all(file, content);
    auto hash = store_->offer_file(file);
    ASSERT_TRUE(hash.has_value()) << hash.error();
    EXPECT_EQ(*hash, util::blake3(content));
    EXPECT_FALSE(store_->has_complete(*hash));
    EXPECT_TRUE(fs::is_empty(folder_));
    if (c.change) c.change(file);
    EXPECT_EQ(store_->offers_unchanged(*hash, file), !c.change);
    auto reader = store_->open_for_serving(*hash);
    if (!c.change) {
      ASSERT_TRUE(reader.has_value()) << reader.error();
      EXPECT_EQ(reader->size(), content.size());
      EXPECT_EQ(read_through(*reader), content);
    } else {
      ASSERT_FALSE(reader.has_value());
      EXPECT_EQ(reader.error(), file.string() + " changed since it was hashed");
      // The offer is gone with the change.
      EXPECT_FALSE(store_->open_for_serving(*hash).has_value());
      test_support::write_all(file, content);
      EXPECT_FALSE(store_->offers_unchanged(*hash, file));
    }
    EXPECT_FALSE(store_->offers_unchanged(*hash, dir_ / "elsewhere.bin"));
    // remove() of a damaged blob drops the offer too, and never the file.
    store_->remove(*hash);
    EXPECT_FALSE(store_->open_for_serving(*hash).has_value());
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
  }
}

// A path offered anew for other content no longer serves the old hash; the
// limits are import_file()'s, and a link is never followed.
TEST_F(BlobStoreTest, AnOfferedPathServesItsLatestContentOnly) {
  const fs::path file = dir_ / "doc.md";
  test_support::write_all(file, "first");
  const auto first = store_->offer_file(file);
  ASSERT_TRUE(first.has_value());
  test_support::write_all(file, "second, longer");
  const auto second = store_->offer_file(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(store_->open_for_serving(*first).has_value());
  auto reader = store_->open_for_serving(*second);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(read_through(*reader), "second, longer");

  EXPECT_FALSE(store_->offer_file(dir_.path()).has_value());
  EXPECT_FALSE(store_->offer_file(dir_ / "absent").has_value());
  fs::create_symlink(file, dir_ / "link.md");
  EXPECT_FALSE(store_->offer_file(dir_ / "link.md").has_value());
  const fs::path big = dir_ / "big";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImportSize) + 1), 0);
    ::close(fd);
  }
  auto refused = store_->offer_file(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "file is larger than the 524288000-byte import limit");
  EXPECT_TRUE(fs::is_empty(folder_));
}

// An answer drops the offers of the files it does not announce, never one
// that an answer offered or found unchanged after this one took its mark:
// that answer's peer may still fetch it. Whole answers and change lists
// (which name the deleted files) alike.
TEST_F(BlobStoreTest, AnAnswerDropsOnlyTheOffersNoAnswerVouchedForSinceItsMark) {
  struct Case {
    const char* what;
    bool announced;
    enum { Before, FoundUnchangedSince, OfferedSince } offered;
    bool kept;
  } cases[] = {
      {"announced", true, Case::Before, true},
      {"not announced", false, Case::Before, false},
      {"not announced, found unchanged since", false, Case::FoundUnchangedSince, true},
      {"not announced, offered since", false, Case::OfferedSince, true},
  };
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole answer" : "change list");
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      files.push_back(dir_ / (std::string(whole ? "whole-" : "changes-") + std::to_string(i)));
      test_support::write_all(files[i], pattern(100, static_cast<unsigned>(i + (whole ? 0 : 50))));
      ASSERT_TRUE(cases[i].offered == Case::OfferedSince || store_->offer_file(files[i]).has_value());
    }
    const std::uint64_t mark = store_->offer_mark();
    std::vector<std::string> announced, deleted;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      ASSERT_TRUE(cases[i].offered != Case::OfferedSince || store_->offer_file(files[i]).has_value());
      ASSERT_TRUE(cases[i].offered != Case::FoundUnchangedSince ||
                  store_->offers_unchanged(util::blake3(test_support::read_all(files[i])), files[i]));
      (cases[i].announced ? announced : deleted).push_back(files[i].string());
    }
    if (whole) {
      store_->keep_offers_of(mark, [&](std::string_view path) {
        return std::find(announced.begin(), announced.end(), path) != announced.end();
      });
    } else {
      store_->drop_offers_of(mark, deleted);
    }
    const auto offered = store_->offered_paths();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(store_->open_for_serving(util::blake3(test_support::read_all(files[i]))).has_value(), cases[i].kept);
      EXPECT_EQ(std::find(offered.begin(), offered.end(), files[i].string()) != offered.end(), cases[i].kept);
    }
    for (const auto& file : files) fs::remove(file);
    store_->keep_offers_of(store_->offer_mark(), [](std::string_view) { return false; });
    EXPECT_TRUE(store_->offered_paths().empty());
  }
}

// A writer into a file outside the store keeps that file, unsynced and
// unnamed by the store, only when the content matches; otherwise nothing.
TEST_F(BlobStoreTest, AWriterIntoANewFileKeepsItOnlyWhenTheHashMatches) {
  const std::string content = pattern(5000, 7);
  const BlobHash hash = util::blake3(content);
  struct Case {
    const char* what;
    std::string written;
    bool kept;
  } cases[] = {{"matching", content, true}, {"other bytes", pattern(5000, 8), false}, {"cut short", content.substr(0, 10), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / "target.tmp";
    {
      auto writer = BlobWriter::to_new_file(target, hash);
      ASSERT_TRUE(writer.has_value()) << writer.error();
      ASSERT_TRUE(writer->write(c.written).has_value());
      EXPECT_EQ(writer->commit().has_value(), c.kept);
    }
    EXPECT_EQ(fs::exists(target), c.kept);
    if (c.kept) {
      EXPECT_EQ(test_support::read_all(target), content);
    }
    EXPECT_FALSE(store_->has_complete(hash));
    fs::remove(target);
  }
  // Never over an existing file, nor through a link.
  test_support::write_all(dir_ / "there", "keep");
  EXPECT_FALSE(BlobWriter::to_new_file(dir_ / "there", hash).has_value());
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_FALSE(BlobWriter::to_new_file(dir_ / "link", hash).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(test_support::read_all(dir_ / "there"), "keep");
}

}  // namespace
