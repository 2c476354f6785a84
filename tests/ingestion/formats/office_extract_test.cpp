/*
 * Checks the text extraction from DOCX, PPTX, OpenDocument and EPUB files, along with the XML and
 * HTML readers. Most archive tests build a small zip in a temporary folder, with the entries and
 * compression they need, and compare the whole extracted text, spaces included. Other cases cover
 * missing parts, files that are not archives, and content that expands too far. The formats differ
 * in what they tolerate: some gaps are errors, others give shorter or empty text. The slide,
 * chapter and EPUB builders paste their text into the markup unescaped, so it has to be
 * well-formed already.
 */
#include "ingestion/formats/office_extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ingestion/formats/html_text.hpp"
#include "ingestion/formats/xml_text.hpp"
#include "ingestion/zip_writer.hpp"
#include "support/test_support.hpp"

namespace ingestion {
namespace {

using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string slide(const std::string& text) {
  return R"(<?xml version="1.0"?><p:sld xmlns:p="p" xmlns:a="a"><p:cSld><a:p><a:r><a:t>)" + text +
         "</a:t></a:r></a:p></p:cSld></p:sld>";
}

// Elements named "t" are collected under any namespace prefix or none, and each one with content
// is followed by a single space. Spaces inside the element are kept, which is why the second case
// ends with two.
TEST(XmlText, CollectsOnlyTextElements) {
  struct Case {
    const char* xml;
    const char* expected;
  };
  const Case cases[] = {
      {R"(<w:document xmlns:w="w"><w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t>world</w:t></w:r></w:p></w:document>)",
       "Hello world "},
      {R"(<a:p xmlns:a="a"><a:t> A&amp;B&#65; </a:t></a:p>)", " A&BA  "},
      {R"(<r><x>outside</x><t><![CDATA[cdata]]>in</t><t/><x:t xmlns:x="x">ns</x:t></r>)", "in ns "},
      {R"(<r><t>plain</t><!-- <t>comment</t> --><?pi <t>x</t>?></r>)", "plain "},
      {R"(<r><t>a&unknown;b</t></r>)", "ab "},
      // Declared entities add nothing either, so an entity bomb costs nothing.
      {R"(<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
       R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>)"
       R"(<r><t>x&d;&d;&d;&d;y</t></r>)",
       "xy "},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_xml_text(c.xml), c.expected) << c.xml;
}

TEST(XmlText, MalformedXmlKeepsTextBeforeTheError) {
  testing::internal::CaptureStderr();
  const std::string text = extract_xml_text("<r><t>kept</t><t>also</t><t>broken</x></r>");
  const std::string err = testing::internal::GetCapturedStderr();
  // "broken" has no space after it, because that space comes with the matching closing tag, which
  // was not reached.
  EXPECT_EQ(text, "kept also broken");
  EXPECT_THAT(err, StartsWith("[Velmorant] XML parse error at position "));
}

TEST(OfficeExtract, DocxTextAndErrors) {
  TempDir dir;
  test_zip::write(dir / "a.docx",
                  {{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml",
                    R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Quarterly</w:t></w:r><w:r><w:t xml:space="preserve"> report</w:t></w:r></w:p></w:body></w:document>)"}});
  // The two spaces are correct: one follows "Quarterly" as the separator, and the other is the
  // preserved space at the start of " report".
  EXPECT_EQ(ingestion::extract_docx(dir / "a.docx"), "Quarterly  report ");

  // Three stages fail with different messages: the archive opens but lacks the document part, the
  // file is not an archive, and the file does not exist.
  test_zip::write(dir / "empty.docx", {{"word/other.xml", "<x/>"}});
  auto missing = ingestion::extract_docx(dir / "empty.docx");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("Missing word/document.xml inside DOCX: "));

  test_support::write_all(dir / "plain.docx", "not a zip");
  auto invalid = extract_docx(dir / "plain.docx");
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message, StartsWith("Invalid DOCX zip archive: "));

  auto absent = extract_docx(dir / "absent.docx");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "Cannot open DOCX file: No such file or directory");
}

TEST(OfficeExtract, PptxSlidesInReadingOrder) {
  TempDir dir;
  // The archive order is mixed on purpose. Slides are ordered by number, so 10 comes after 2 and
  // not after 1, and notes follow the slides. Slide 3 holds only spaces and gets no line, and the
  // .rels entry is not read as a slide.
  test_zip::write(dir / "deck.pptx", {{"ppt/slides/slide10.xml", slide("ten")},
                                      {"ppt/notesSlides/notesSlide1.xml", slide("note one")},
                                      {"ppt/slides/_rels/slide1.xml.rels", slide("never")},
                                      {"ppt/slides/slide2.xml", slide("two")},
                                      {"ppt/slides/slide3.xml", slide("   ")},
                                      {"ppt/slides/slide1.xml", slide("one")}});
  EXPECT_EQ(ingestion::extract_pptx(dir / "deck.pptx"),
            " [Slide] one \n [Slide] two \n [Slide] ten \n [Notes] note one \n");

  // Without any slide part every ppt/*.xml entry is read, in archive order.
  test_zip::write(dir / "odd.pptx", {{"ppt/zeta.xml", slide("z")}, {"ppt/alpha.xml", slide("a")}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(ingestion::extract_pptx(dir / "odd.pptx"), " [Part] z \n [Part] a \n");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("No slide XML found in PPTX " + (dir / "odd.pptx").string() +
                        "; scanning all ppt/*.xml entries"));
}

// The file's own size gives no warning: a run of one letter compresses to less than 100000 bytes.
// The first slide's 40000000 characters stay under the 67108864 limit and the second takes the
// total past it, so the limit has to count across the whole document.
TEST(OfficeExtract, ASmallDeckWhoseSlidesExpandPastTheCapFailsOnce) {
  TempDir dir;
  // Each slide is under the entry cap; together they expand to 80 MB of text.
  const std::string text(40'000'000, 'w');
  test_zip::write(dir / "bomb.pptx", {{"ppt/slides/slide1.xml", slide(text), test_zip::Method::Zstd},
                                      {"ppt/slides/slide2.xml", slide(text), test_zip::Method::Zstd}});
  ASSERT_LT(std::filesystem::file_size(dir / "bomb.pptx"), 100'000u);
  auto deck = ingestion::extract_pptx(dir / "bomb.pptx");
  // The streamed message is evaluated only when the assertion fails, which is when the deck does
  // hold a value.
  ASSERT_FALSE(deck.has_value()) << deck->size() << " characters extracted";
  EXPECT_EQ(deck.error().kind, vault::IngestionError::Kind::Extraction);
  EXPECT_TRUE(deck.error().remembered);
  EXPECT_EQ(to_string(deck.error()), "Document extraction failed for " + (dir / "bomb.pptx").string() +
                                         ": its content expands past the 67108864 byte extraction limit — the "
                                         "file is not indexed");
}

// The order is slides by number, then notes, then layouts, then other parts. The two diagram parts
// keep their input order, data1 before data0, although their numbers run the other way.
TEST(OfficeExtract, PptxPartOrder) {
  std::vector<std::string> names = {"ppt/slides/slide10.xml",           "ppt/notesSlides/notesSlide1.xml",
                                    "ppt/slides/slide2.xml",            "ppt/diagrams/data1.xml",
                                    "ppt/slideLayouts/slideLayout1.xml", "ppt/slides/slide1.xml",
                                    "ppt/diagrams/data0.xml"};
  sort_pptx_parts(names);
  EXPECT_EQ(names, (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml",
                                             "ppt/slides/slide10.xml", "ppt/notesSlides/notesSlide1.xml",
                                             "ppt/slideLayouts/slideLayout1.xml", "ppt/diagrams/data1.xml",
                                             "ppt/diagrams/data0.xml"}));
}

// The adjacent literals join without line breaks, so no stray whitespace gets in between the
// elements. The content holds a nested span, a counted space, a tab, a line break, an empty
// paragraph and a paragraph inside a frame.
constexpr const char* kOdfContent =
    R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
    R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"><office:body><office:text>)"
    R"(<text:h text:outline-level="1">Trip <text:span>notes</text:span></text:h>)"
    R"(<text:p>Day<text:s text:c="3"/>one<text:tab/>Lisbon<text:line-break/>Porto</text:p>)"
    R"(<text:p/><draw:frame><draw:text-box><text:p>In a frame</text:p></draw:text-box></draw:frame>)"
    R"(</office:text></office:body></office:document-content>)";

TEST(OfficeExtract, OpenDocumentTextAndPresentations) {
  TempDir dir;
  test_zip::write(dir / "trip.odt", {{"mimetype", "application/vnd.oasis.opendocument.text", test_zip::Method::Store},
                                     {"content.xml", kOdfContent}});
  // The counted space expands to three, the tab and line break become the characters they stand
  // for, and the empty paragraph leaves no blank line. The framed paragraph gets a line like any
  // other.
  EXPECT_EQ(ingestion::extract_odt(dir / "trip.odt"), "Trip notes\nDay   one\tLisbon\nPorto\nIn a frame\n");

  test_zip::write(dir / "deck.odp", {{"content.xml", kOdfContent}});
  EXPECT_EQ(ingestion::extract_odp(dir / "deck.odp"), "Trip notes\nDay   one\tLisbon\nPorto\nIn a frame\n");

  test_zip::write(dir / "bare.odp", {{"mimetype", "x"}});
  EXPECT_EQ(ingestion::extract_odp(dir / "bare.odp"), "");  // no content.xml: empty text, not an error

  // The same gap that gives an empty text for a presentation is an error for a text document.
  test_zip::write(dir / "bare.odt", {{"mimetype", "x"}});
  auto missing = ingestion::extract_odt(dir / "bare.odt");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("Missing content.xml inside ODT: "));
}

// The title and style sit in the head so that the tests can show neither reaches the extracted
// text.
std::string chapter(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t"
         "</title><style>p{}</style></head><body>" +
         body + "</body></html>";
}

// Builds a book that has to be followed step by step: the container names the package file, its
// manifest maps ids to paths, and the spine puts those ids in reading order. Paths are relative to
// the package's folder and percent-encoded, so "text/ch%201.xhtml" means the entry "OEBPS/text/ch
// 1.xhtml". The id "gone" points to a path that has no entry.
std::vector<test_zip::Entry> epub_entries(const std::string& spine) {
  return {{"mimetype", "application/epub+zip", test_zip::Method::Store},
          {"META-INF/container.xml",
           R"(<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
           R"(<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)"},
          {"OEBPS/content.opf",
           R"(<package xmlns="http://www.idpf.org/2007/opf" xmlns:dc="http://purl.org/dc/elements/1.1/">)"
           R"(<metadata><dc:title>Night Train</dc:title><dc:creator>Ada Wren</dc:creator><dc:creator>Other</dc:creator></metadata>)"
           R"(<manifest><item id="c1" href="text/ch%201.xhtml"/><item id="c2" href="text/ch2.xhtml"/><item id="gone" href="missing.xhtml"/></manifest>)"
           "<spine>" + spine + "</spine></package>"},
          {"OEBPS/text/ch 1.xhtml", chapter("<h1>One</h1><p>The train   left.</p><script>var x=1;</script>")},
          {"OEBPS/text/ch2.xhtml", chapter("<p>It <b>arri</b>ved.</p>")}};
}

TEST(OfficeExtract, EpubTitleAuthorAndSpine) {
  TempDir dir;
  // The spine lists c1 twice, but its text comes out once. Only the first creator is used, runs of
  // spaces shrink to one, the script is dropped, and the inline tag splits "arrived" into two
  // pieces.
  test_zip::write(dir / "book.epub",
                  epub_entries(R"(<itemref idref="c1"/><itemref idref="c2"/><itemref idref="c1"/>)"));
  EXPECT_EQ(ingestion::extract_epub(dir / "book.epub"),
            "Title: Night Train\n\nAuthor: Ada Wren\n\nOne The train left.\n\nIt arri ved.\n\n");

  // A spine item whose resource is missing ends the walk; earlier text stands.
  test_zip::write(dir / "cut.epub",
                  epub_entries(R"(<itemref idref="c1"/><itemref idref="gone"/><itemref idref="c2"/>)"));
  EXPECT_EQ(ingestion::extract_epub(dir / "cut.epub"), "Title: Night Train\n\nAuthor: Ada Wren\n\nOne The train left.\n\n");
}

TEST(OfficeExtract, EpubRefusals) {
  TempDir dir;
  auto entries = epub_entries(R"(<itemref idref="c1"/>)");
  // The entry holds one character and merely declares the large size, so the refusal rests on the
  // declared number. No manifest item refers to it, which shows that the archive's entries are
  // checked and not just the chapters.
  entries.push_back({"OEBPS/huge.bin", "x", test_zip::Method::Deflate, 209715201});
  test_zip::write(dir / "bomb.epub", entries);
  auto bomb = ingestion::extract_epub(dir / "bomb.epub");
  ASSERT_FALSE(bomb);
  EXPECT_THAT(bomb.error().message, StartsWith("Zip entry 'OEBPS/huge.bin' declares a decompressed size of 209715201"));

  // The extension does not matter: the content is not a zip, so it fails at opening the archive.
  // The next file is a valid zip but has no container entry, so it fails one step later.
  test_support::write_all(dir / "book.mobi", "BOOKMOBI not a zip");
  auto mobi = extract_epub(dir / "book.mobi");
  ASSERT_FALSE(mobi);
  EXPECT_THAT(mobi.error().message, StartsWith("Invalid zip archive: "));

  test_zip::write(dir / "nocontainer.epub", {{"mimetype", "application/epub+zip"}});
  auto broken = extract_epub(dir / "nocontainer.epub");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, StartsWith("Failed to open EPUB: "));
}

TEST(HtmlText, VisibleBodyText) {
  struct Case {
    const char* html;
    const char* expected;
  };
  // Pieces of text are joined by one space, so inline tags split a word, and whitespace runs
  // shrink to one space. A page with an empty body gives its title instead. Scripts, styles,
  // comments and alt texts are left out, and a fragment without a body element still works.
  const Case cases[] = {
      {"<html><body><p>Hello</p><script>alert(1)</script><p>world</p></body></html>", "Hello world"},
      {"<html><head><title>Quarterly report</title><style>b{}</style></head><body></body></html>",
       "Quarterly report"},
      {"<p><b>Hel</b>lo</p>", "Hel lo"},
      {"<body>\n\tline\n\n\tbreaks &amp; tabs\t</body>", "line breaks & tabs"},
      {"<body><!-- hidden --><img alt=\"no\">seen</body>", "seen"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_html_text(c.html), c.expected) << c.html;
}

}  // namespace
}  // namespace ingestion
