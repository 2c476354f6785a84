// PDF text is read by a program of its own under a memory limit and a
// deadline: a page whose small deflated content stream inflates to
// megabytes of text operators (each drawn at a place of its own, so poppler
// keeps every character) is stopped by whichever bound it meets, and an
// ordinary page still reads within tight bounds.
#include "ingestion/formats/pdf_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/ingest_fixture.hpp"
#include "support/test_support.hpp"

namespace ingestion {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// About `bytes` of text operators, each line of words set at a place of its
// own on the page.
std::string crowded_page(std::size_t bytes) {
  std::string content = "BT /F1 12 Tf\n";
  for (unsigned i = 0; content.size() < bytes; ++i)
    content += "1 0 0 1 " + std::to_string(20 + (i * 7) % 500) + " " + std::to_string(20 + (i * 13) % 750) +
               " Tm (the river garden report covers the quarter budget) Tj\n";
  return content + "ET\n";
}

TEST(PdfText, BoundsStopAHostilePageAndAnOrdinaryOneReads) {
  test_support::TempDir dir;
  const std::string hostile = (dir / "hostile.pdf").string();
  test_support::write_all(hostile, ingest_test::pdf_of_page(crowded_page(4'000'000), true));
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

}  // namespace
}  // namespace ingestion
