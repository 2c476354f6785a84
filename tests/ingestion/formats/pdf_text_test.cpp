// PDF text is read by a program of its own under a memory limit and a
// deadline: a page whose small deflated content stream inflates to
// megabytes of text operators (each drawn at a place of its own, so poppler
// keeps every character) is stopped by whichever bound it meets, and an
// ordinary page still reads within tight bounds. Two readers run at a time,
// and none outlives the program that started it.
#include "ingestion/formats/pdf_text.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/ingest_fixture.hpp"
#include "platform/child_process.hpp"
#include "support/test_support.hpp"

namespace ingestion {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(PdfText, BoundsStopAHostilePageAndAnOrdinaryOneReads) {
  test_support::TempDir dir;
  const std::string hostile = (dir / "hostile.pdf").string();
  test_support::write_all(hostile, ingest_test::pdf_of_page(ingest_test::crowded_page(4'000'000), true));
  ASSERT_LT(std::filesystem::file_size(hostile), 400'000u);
  const std::string ordinary = (dir / "ordinary.pdf").string();
  test_support::write_all(ordinary, ingest_test::make_pdf({"Hello PDF world", "Second line"}));

  // Poppler's own needs (its libraries and a small page) fit in 100 MB; the
  // hostile page wants gigabytes and minutes.
  constexpr std::uint64_t kTight = 100'000'000;
  const struct {
    const char* label;
    std::string path;
    PdfBounds bounds;
    const char* message_part;  // empty: the text is read
  } cases[] = {
      {"memory", hostile, {kTight, 600'000ms}, "95 MiB"},
      {"time", hostile, {std::uint64_t{4} << 30, 500ms}, "reading its text took longer than 0.5 s"},
      {"an ordinary page", ordinary, {kTight, 600'000ms}, ""},
  };
  for (const auto& c : cases) {
    auto text = extract_pdf_text(c.path, c.bounds);
    if (*c.message_part == '\0') {
      ASSERT_TRUE(text) << c.label << ": " << text.error().message;
      EXPECT_THAT(*text, HasSubstr("Hello PDF world")) << c.label;
      continue;
    }
    ASSERT_FALSE(text) << c.label;
    EXPECT_EQ(text.error().kind, PdfFailure::Kind::OverBound) << c.label << ": " << text.error().message;
    EXPECT_THAT(text.error().message, HasSubstr(c.message_part)) << c.label;
    EXPECT_THAT(text.error().message, EndsWith("— the file is not indexed")) << c.label;
  }

  // Damaged files are the reader's own answer, not a bound.
  const std::string damaged = (dir / "damaged.pdf").string();
  test_support::write_all(damaged, "%PDF-1.4 this is not really a pdf");
  auto refused = extract_pdf_text(damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PdfFailure::Kind::Unreadable);
  EXPECT_EQ(refused.error().message, "the file cannot be opened as a PDF document");
}

// Four readings at once run two readers at a time. Ended as the program
// stops, a reading answers so, not as a file past its bounds (which would be
// remembered as unreadable).
TEST(PdfText, TwoReadersAtATimeAndEndedOnesSaySo) {
  test_support::TempDir dir;
  const std::string slow = (dir / "slow.pdf").string();
  test_support::write_all(slow, ingest_test::slow_pdf());
  std::vector<std::future<std::expected<std::string, PdfFailure>>> readings;
  for (int i = 0; i < 4; ++i) readings.push_back(std::async(std::launch::async, [&] { return extract_pdf_text(slow); }));
  std::size_t most = 0;
  // A reader just killed may still show as running for a moment: the next
  // round waits for readers it has not ended yet.
  std::set<pid_t> killed;
  for (std::size_t ended = 0; ended < readings.size(); ended += kPdfReaders) {
    ASSERT_TRUE(ingest_test::eventually([&] {
      const auto readers = ingest_test::pdf_readers_of(::getpid());
      most = std::max(most, readers.size());
      return readers.size() == kPdfReaders &&
             std::none_of(readers.begin(), readers.end(), [&](pid_t pid) { return killed.contains(pid); });
    })) << "after " << ended << " ended, most at once: " << most;
    for (const pid_t pid : ingest_test::pdf_readers_of(::getpid())) killed.insert(pid);
    platform::end_running_children();
  }
  for (auto& reading : readings) {
    auto text = reading.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, PdfFailure::Kind::NoReader);
    EXPECT_EQ(text.error().message, "the PDF reader was ended as the program stops");
  }
  EXPECT_EQ(most, kPdfReaders);
  EXPECT_TRUE(ingest_test::pdf_readers_of(::getpid()).empty());
}

// However the program that reads a PDF ends (killed, stopped by a signal,
// ended by another of its threads), its reader ends with it.
TEST(PdfText, NoReaderOutlivesTheProgram) {
  test_support::TempDir dir;
  const std::string slow = (dir / "slow.pdf").string();
  test_support::write_all(slow, ingest_test::slow_pdf());
  const struct {
    const char* how;
    int signal;  // 0: the program ends itself from another thread
  } cases[] = {{"kill -9", SIGKILL}, {"SIGTERM", SIGTERM}, {"its own exit", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      if (c.signal != 0) {
        (void)extract_pdf_text(slow);
        std::_Exit(0);
      }
      // Reads on a thread, ends once told to.
      std::thread([&] { (void)extract_pdf_text(slow); }).detach();
      char go = 0;
      (void)::read(told[0], &go, 1);
      std::_Exit(0);
    }
    std::vector<pid_t> readers;
    ASSERT_TRUE(ingest_test::eventually([&] { return !(readers = ingest_test::pdf_readers_of(program)).empty(); }));
    if (c.signal != 0) ::kill(program, c.signal);
    ASSERT_EQ(::write(told[1], "x", 1), 1);
    ::close(told[0]);
    ::close(told[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(ingest_test::eventually([&] { return !ingest_test::pdf_reader_runs(readers.front()); }));
  }
}

}  // namespace
}  // namespace ingestion
