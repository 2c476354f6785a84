/*
 * Checks how zip containers are opened, searched and read under size limits. A test writes an
 * archive whose declared sizes may differ from the true ones, then runs the preflight or opens a
 * ZipArchive and reads entries by index. Reads come in three forms: raw blocks handed to a
 * callback, text streamed to a sink, and a whole entry as a string. Sizes are checked as declared,
 * again while inflating, and as a total for one open archive, because a declared size alone can be
 * false.
 */
#include "ingestion/formats/zip_container.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/zip_writer.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace ingestion {
namespace {

using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ZipContainer, ReadsEntriesOfEveryCompressionMethod) {
  TempDir dir;
  const std::string text = "The quick brown fox — ünïcödé — " + std::string(5000, 'x');
  // The order counts: entries keep their place in the archive, so index 4 below is the folder,
  // known by the slash that ends its name.
  test_zip::write(dir / "all.zip", {{"stored.txt", text, test_zip::Method::Store},
                                    {"deflate.txt", text, test_zip::Method::Deflate},
                                    {"bzip2.txt", text, test_zip::Method::Bzip2},
                                    {"zstd.txt", text, test_zip::Method::Zstd},
                                    {"folder/", ""}});
  auto archive = ZipArchive::open(dir / "all.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 5u);
  EXPECT_TRUE(archive->entries()[4].is_directory);
  for (const char* name : {"stored.txt", "deflate.txt", "bzip2.txt", "zstd.txt"}) {
    // find gives the index that both the entry list and the read functions take.
    auto index = archive->find(name);
    ASSERT_TRUE(index) << name;
    EXPECT_EQ(archive->entries()[*index].declared_size, text.size());
    EXPECT_EQ(read_zip_entry_capped(*archive, *index, name), text) << name;
  }
  EXPECT_FALSE(archive->find("STORED.TXT"));  // names compare case-sensitively
}

TEST(ZipContainer, CapIsEnforcedOnDeclaredAndOnInflatedSize) {
  TempDir dir;
  const std::string hundred(100, 'a');
  // The fourth field replaces the declared size. declared_big.txt holds 5 bytes but declares 101,
  // one over the cap of 100, while the last three declare 10 and inflate to far more, so their
  // declarations alone give no reason to refuse them.
  test_zip::write(dir / "caps.zip", {{"exact.txt", hundred},
                                     {"declared_big.txt", "small", test_zip::Method::Deflate, 101},
                                     {"liar.txt", std::string(2 << 20, 'z'), test_zip::Method::Deflate, 10},
                                     {"liar_zstd.txt", std::string(2 << 20, 'z'), test_zip::Method::Zstd, 10},
                                     {"short_liar.txt", std::string(500, 'z'), test_zip::Method::Deflate, 10}});
  auto archive = ZipArchive::open(dir / "caps.zip");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(read_zip_entry_capped(*archive, 0, "exact.txt", 100), hundred);  // exactly the cap passes

  // The four refused reads give the same empty result, so the warnings gathered here are what
  // tells the reasons apart.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_zip_entry_capped(*archive, 1, "declared_big.txt", 100));
  EXPECT_FALSE(read_zip_entry_capped(*archive, 2, "liar.txt", 100));
  EXPECT_FALSE(read_zip_entry_capped(*archive, 3, "liar_zstd.txt", 100));
  // Content past the declared size but within the cap: libarchive itself
  // stops at the declared size, and the read is refused as failed.
  EXPECT_FALSE(read_zip_entry_capped(*archive, 4, "short_liar.txt", 100));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Velmorant] Warning: zip entry 'declared_big.txt' declares a decompressed size of 101 "
                             "bytes, exceeding the 100 byte cap — refusing to extract it (possible zip bomb)\n"));
  EXPECT_THAT(err, HasSubstr("[Velmorant] Warning: zip entry 'liar.txt' exceeded the 100 byte cap while reading — "
                             "refusing to extract it (possible zip bomb / mismatched declared size)\n"));
  EXPECT_THAT(err, HasSubstr("zip entry 'liar_zstd.txt' exceeded the 100 byte cap while reading"));
  EXPECT_THAT(err, HasSubstr("[Velmorant] Warning: failed to read zip entry 'short_liar.txt': ZIP uncompressed data is "
                             "wrong size (read 500, expected 10)\n"));
}

TEST(ZipContainer, InvalidUtf8IsReplacedNotRefused) {
  TempDir dir;
  test_zip::write(dir / "bytes.zip", {{"a.txt", std::string("ok\xff\xfe!")}});
  auto archive = ZipArchive::open(dir / "bytes.zip");
  ASSERT_TRUE(archive);
  // Each of the two stray bytes becomes U+FFFD, three bytes long, so 5 bytes turn into 9: the text
  // can be longer than the entry's declared size.
  EXPECT_EQ(read_zip_entry_capped(*archive, 0, "a.txt"), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(ZipContainer, TextStreamedBlockByBlockIsTheWholeEntryRepaired) {
  // Characters of two to four bytes, stray and cut-short sequences and a
  // surrogate, in a period of 17 bytes: over 300 KB the blocks libarchive
  // hands out end inside every kind of sequence somewhere.
  std::string pattern = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82z\xED\xA0\x80";
  ASSERT_EQ(pattern.size(), 17u);
  std::string content;
  while (content.size() < 300'000) content += pattern;
  content += "\xF0\x9F";  // cut short at the very end
  TempDir dir;
  test_zip::write(dir / "mixed.zip", {{"stored.txt", content, test_zip::Method::Store},
                                      {"deflate.txt", content, test_zip::Method::Deflate}});
  auto archive = ZipArchive::open(dir / "mixed.zip");
  ASSERT_TRUE(archive) << archive.error();
  // Index 0 is the stored copy and 1 the deflated one, so both ways of reading are cut into
  // blocks.
  for (std::size_t index : {0u, 1u}) {
    std::string streamed;
    int blocks = 0;
    EXPECT_TRUE(stream_zip_entry_text(*archive, index, "mixed", [&](std::string_view piece) {
      ++blocks;
      streamed.append(piece);
      return true;
    }));
    // With a single block no character could be split, and the comparison below would say nothing
    // about sequences carried from one block to the next.
    EXPECT_GT(blocks, 1);
    EXPECT_EQ(streamed, util::lossy_utf8(content)) << index;
  }

  // A sink that has what it needs stops the read; that is no failure.
  std::string first;
  EXPECT_TRUE(stream_zip_entry_text(*archive, 0, "mixed", [&](std::string_view piece) {
    first.append(piece);
    return false;
  }));
  // Repair only lengthens this content, as a stray byte grows to three, so a full read would be
  // longer than the original. A shorter result proves that the read stopped early.
  EXPECT_LT(first.size(), content.size());
}

TEST(ZipContainer, PreflightRefusals) {
  TempDir dir;
  // The oversized entry comes last, behind two harmless ones, so the preflight has to look past
  // the start of the list. Its single byte of content is never the reason; the declared 300000000
  // is.
  test_zip::write(dir / "bomb.zip", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.bin", "c", test_zip::Method::Deflate,
                                                                      300000000}});
  test_support::write_all(dir / "book.mobi", "BOOKMOBI this is not a zip container at all");
  test_zip::write(dir / "fine.zip", {{"a.txt", std::string(1000, 'a')}});

  auto bomb = ingestion::zip_bomb_preflight(dir / "bomb.zip");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message,
            "Zip entry 'c.bin' declares a decompressed size of 300000000 bytes, exceeding the 209715200 byte cap "
            "(possible zip bomb) — refusing to open this file");
  EXPECT_EQ(bomb.error().path, (dir / "bomb.zip").string());
  // Refusals of the file's own bytes are remembered until the file changes.
  EXPECT_TRUE(bomb.error().remembered);

  auto mobi = zip_bomb_preflight(dir / "book.mobi");
  ASSERT_FALSE(mobi);
  EXPECT_THAT(mobi.error().message, StartsWith("Invalid zip archive: "));
  // Something must follow the prefix, so that the message gives a cause.
  EXPECT_GT(mobi.error().message.size(), std::string("Invalid zip archive: ").size());
  EXPECT_TRUE(mobi.error().remembered);

  EXPECT_TRUE(zip_bomb_preflight(dir / "fine.zip"));
}

TEST(ZipContainer, ALocalHeaderThatDisagreesWithTheDirectoryIsRefused) {
  TempDir dir;
  // The directory declares 10 bytes; the local header the 300 MB that the
  // entry truly inflates to would be taken at its word.
  test_zip::Entry lying{"word/document.xml", std::string(1000, 'a')};
  // declared_size goes into the directory and local_size into the header in front of the data. The
  // latter matches the 1000 bytes of content, so the directory is the one that lies.
  lying.declared_size = 10;
  lying.local_size = 1000;
  test_zip::write(dir / "lying.docx", {{"a.txt", "a"}, lying});
  auto preflight = ingestion::zip_bomb_preflight(dir / "lying.docx");
  ASSERT_FALSE(preflight);
  EXPECT_THAT(preflight.error().message, HasSubstr("Inconsistent"));
  // Opening refuses the file as well, so a caller that skips the preflight does not get to read
  // the entry.
  EXPECT_FALSE(ZipArchive::open(dir / "lying.docx").has_value());
}

TEST(ZipContainer, OneContainerGivesAtMostTheExtractionCapInAll) {
  TempDir dir;
  // Three entries of 30 MB, each under the entry cap, 90 MB together; zstd
  // keeps the fixture a few kilobytes.
  const std::string part(30'000'000, 'x');
  // Two entries make 60 MB and fit under the total; the third would bring it to 90 MB and must be
  // cut off.
  test_zip::write(dir / "many.zip", {{"a.txt", part, test_zip::Method::Zstd},
                                     {"b.txt", part, test_zip::Method::Zstd},
                                     {"c.txt", part, test_zip::Method::Zstd}});
  auto archive = ZipArchive::open(dir / "many.zip");
  ASSERT_TRUE(archive.has_value()) << archive.error();
  std::uint64_t handed = 0;
  std::size_t complete = 0;
  // The three reads share one ZipArchive because the total is kept there across reads.
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t got = 0;
    auto read = archive->read(i, [&](std::span<const char> block) {
      got += block.size();
      return true;
    });
    // Blocks of a read that fails later have already reached the callback, so they are added
    // whether or not the read succeeds.
    handed += got;
    complete += read.has_value();
  }
  // The first two entries are complete and the third fails part-way. over_cap then tells that the
  // total was the reason, not damage to the entry.
  EXPECT_EQ(complete, 2u);
  EXPECT_LE(handed, kExtractionCap);
  EXPECT_TRUE(archive->over_cap());
}

}  // namespace
}  // namespace ingestion
