/*
 * Feeds small files through process_file and checks what reaches the embeddings, entities,
 * structured_tables and knowledge_graph tables, along with the console lines and status events.
 * Most tests write a file into the vault folder, run it through process() and then query the
 * database by that same path string. Two groups go lower: the membership cases call
 * link_project_membership on bare text, and the RTF cases call extract_rtf_text with no database
 * at all. Rows pile up within a test, so a count over a whole table is only right for the files
 * that test has processed so far.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/graph/entities.hpp"
#include "ingestion/index/ingestion_status.hpp"
#include "ingestion/formats/markup_text.hpp"
#include "ingestion/index/processing.hpp"
#include "ingestion/entities/project_links.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "util/yaml.hpp"

namespace {

using namespace ingestion;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class ProcessingTest : public ingest_test::IngestTest {
 protected:
  // GoogleTest allows one capture per stream at a time, so both captures are ended before the
  // result is returned, and process() must not be called from inside captured(). Without a
  // reporter the progress lines go to the console alone.
  vault::IngestionResult<std::size_t> process(const std::string& path, const StatusReporterPtr& reporter = nullptr) {
    CaptureStdout();
    CaptureStderr();
    auto result = process_file(path, db_path_, reporter);
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    return result;
  }
  // Overwritten by each process() call, so a test has to check the output of one run before it
  // starts the next.
  std::string out_, err_;
};

// The extension in `file` picks the extractor, so the name matters as much as the content.
struct FormatCase {
  std::string file;
  std::string content;
  std::string expected;   // must appear in the stored chunks
  std::string forbidden;  // must not (empty: nothing)
};

// Chunks hold words joined by single spaces, which is why the expected texts have no line breaks:
// "# Title\n\nMarkdown body text.\n" is stored as "# Title Markdown body text.". Upper.MD opens
// with dashes followed by words, which does not count as a front matter line, so it stays plain
// text. In data.xml only the text of the t elements is kept.
TEST_F(ProcessingTest, EachFormatRuleStoresTheDocumentsVisibleText) {
  const std::vector<FormatCase> cases = {
      {"notes.txt", "Plain words about gardening.\n", "Plain words about gardening.", ""},
      {"readme.md", "# Title\n\nMarkdown body text.\n", "# Title Markdown body text.", ""},
      {"Upper.MD", "--- not front matter\nbody\n", "--- not front matter body", ""},
      {"page.html",
       "<html><head><style>.x{color:red}</style><title>T</title></head><body><p>Hello</p>"
       "<script>var secret = 1;</script><p>world</p></body></html>",
       "Hello world", "secret"},
      {"styled.htm", "<style>p{}</style><p>Only\n\tthis</p>", "Only this", "p{}"},
      {"doc.rtf", "{\\rtf1\\ansi Hello \\b world\\b0 !}", "Hello world!", "rtf1"},
      {"data.xml", "<a><t>alpha</t><skip>no</skip><t>beta</t></a>", "alpha beta", "no"},
      {"tool.py", "def main():\n    return 42\n", "def main(): return 42", ""},
      {"config.yaml", "key: value\n", "key: value", ""},
      {"report.PDF", ingest_test::make_pdf({"Hello PDF world", "Second line"}), "Hello PDF world", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = write(c.file, c.content);
    auto result = process(path);
    // Ends the whole test at the first failure, because the result is dereferenced on the next
    // line.
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(*result, 1u);
    EXPECT_EQ(chunks_of(path), "1");
    EXPECT_THAT(all_content_of(path), HasSubstr(c.expected));
    // Every string contains the empty string, so without this guard a case that forbids nothing
    // would fail.
    if (!c.forbidden.empty()) { EXPECT_THAT(all_content_of(path), Not(HasSubstr(c.forbidden))); }
    EXPECT_THAT(out_, HasSubstr("[Velmorant] Processed 1 chunks from " + path + "\n"));
  }
}

// A PDF without text gets one stub chunk so that its name can still be found, while a blank text
// or Markdown file, or one without an extension, gets no chunk. Both outcomes are successes, and
// both print the warning.
TEST_F(ProcessingTest, EmptyDocumentsGetAStubOnlyWhenTheyAreADocumentFormat) {
  const std::string stub =
      "Document: empty.pdf This file was indexed but automated text extraction returned little or no content. The "
      "file is indexed with a metadata stub so it remains searchable by filename.";
  // With no lines the page still has a text object, but nothing is drawn in it, so the PDF is
  // valid and its text is empty.
  const std::string pdf = write("empty.pdf", ingest_test::make_pdf({}));
  auto result = process(pdf);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 1u);
  EXPECT_EQ(all_content_of(pdf), stub);
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Warning: No content extracted from " + pdf + "\n"));

  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"blank.txt", "  \n\t \r\n"}, {"NOEXTENSION", ""}, {"empty.md", ""}}) {
    SCOPED_TRACE(name);
    const std::string path = write(name, content);
    auto none = process(path);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(chunks_of(path), "0");
    EXPECT_THAT(out_, HasSubstr("Warning: No content extracted from " + path));
  }
}

// The file has a PDF header but no objects, so the reader fails. That failure is reported on
// stderr and turned into one chunk of fallback text instead of an error result.
TEST_F(ProcessingTest, UnreadablePdfIsIndexedWithItsFallbackText) {
  const std::string path = write("scan.pdf", "%PDF-1.4 this is not really a pdf");
  auto result = process(path);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 1u);
  // The match stops at "(Error: " because the rest is the reader's own message.
  EXPECT_THAT(all_content_of(path),
              HasSubstr("Scanned or Unreadable PDF Document: scan.pdf This document was ingested but its text layout "
                        "could not be parsed automatically. (Error: "));
  EXPECT_THAT(err_, HasSubstr("[Velmorant] PDF extraction failed for " + path + ": "));
  EXPECT_THAT(err_, HasSubstr(". Falling back to metadata extraction.\n"));
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Extracting PDF text with poppler: " + path + "\n"));
}

TEST_F(ProcessingTest, OversizedFileIsNeverReadAndGetsTheOversizeStub) {
  const std::string path = write("huge.txt", "");
  // One byte over the cap is the smallest size that must be refused: 52428800 + 1 = 52428801, the
  // figure expected in both messages below.
  std::filesystem::resize_file(path, kTextReadCap + 1);  // sparse: costs no disk
  auto result = process(path);
  ASSERT_TRUE(result.has_value());
  // Compares the full content, so text taken from the file would show up here. Unlike a blank
  // .txt, an oversized one does get a stub.
  EXPECT_EQ(all_content_of(path),
            "Document: huge.txt This file was indexed but automated text extraction returned little or no content. "
            "The file is 52428801 bytes, over the 52428800 byte size limit for full-text indexing.");
  EXPECT_THAT(err_, HasSubstr("[Velmorant] Warning: " + path +
                              " is 52428801 bytes, exceeding the 52428800 byte ingestion cap — indexing a metadata "
                              "stub instead of reading the full file into memory\n"));
}

// The CRLF line ends check that a "---" line is recognised with a carriage return after it. The
// title becomes the entity's display name, and only the body is chunked.
TEST_F(ProcessingTest, MarkdownWithFrontMatterIsAConceptDocument) {
  const std::string path = write("graphs.md", "---\r\ntype: Skill\r\ntitle: Graphs\r\n---\r\nNodes and edges.\r\n");
  auto result = process(path);
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  EXPECT_EQ(*result, 1u);
  EXPECT_EQ(all_content_of(path), "Nodes and edges.");
  EXPECT_EQ(count("SELECT display_name FROM entities WHERE entity_type = 'Skill'"), "Graphs");
  EXPECT_THAT(out_, Not(HasSubstr("Semantic extraction complete")));
}

// Front matter that is not a concept's leaves an ordinary note, indexed
// whole (front matter kept as text); the console says why it is no concept.
TEST_F(ProcessingTest, MarkdownWhoseFrontMatterIsNoConceptIsIndexedAsANote) {
  std::string many_keys = "---\n";
  // The bound is inclusive, so this writes kMaxKeys + 1 keys, the first count over the limit. The
  // case below looks for key17, which needs kMaxKeys to be at least 17.
  for (std::size_t i = 0; i <= util::yaml::kMaxKeys; ++i) many_keys += "key" + std::to_string(i) + ": v\n";
  // Where a reason ends in a colon and a space, the parser's own wording follows and is left open.
  const struct {
    const char* name;
    std::string content;
    std::string kept;    // front matter text found in the chunks
    std::string reason;  // after "not a concept document: "
  } cases[] = {
      {"tags.md", "---\ntags: [a, b]\ntitle: hello\n---\nRiver body words.\n", "title: hello",
       "YAML parsing failed: missing field `type`"},
      {"dated.md", "---\ndate: 2024-01-01\n---\nRiver body words.\n", "date: 2024-01-01",
       "YAML parsing failed: missing field `type`"},
      {"empty.md", "---\n---\nRiver body words.\n", "---", "its front matter is empty"},
      {"broken.md", "---\ntype: [unclosed\n---\nRiver body words.\n", "type: [unclosed", "YAML parsing failed: "},
      {"single_tag.md", "---\ntype: Note\ntags: solo\n---\nRiver body words.\n", "tags: solo",
       "YAML parsing failed: invalid type: string \"solo\", expected a sequence"},
      {"unclosed.md", "---\nRiver body words.\n", "---", "its front matter has no closing \"---\" line"},
      {"many_keys.md", many_keys + "---\nRiver body words.\n", "key17: v",
       "YAML parsing failed: more than " + std::to_string(util::yaml::kMaxKeys) + " keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    EXPECT_FALSE(stored_while_prepared(path));
    auto result = process(path);
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    // The number of chunks is left open, since the length of many_keys.md depends on kMaxKeys.
    EXPECT_GE(*result, 1u);
    EXPECT_THAT(all_content_of(path), HasSubstr("River body words."));
    // all_content_of joins chunks with "|", so a kept text that straddled two chunks would not be
    // found. Keep these strings short.
    EXPECT_THAT(all_content_of(path), HasSubstr(c.kept));
    EXPECT_THAT(out_, HasSubstr("Indexing " + path + " as a Markdown note, not a concept document: " + c.reason));
    EXPECT_THAT(out_, Not(HasSubstr("Parsing OKF document")));
    // A concept's id would be the file's stem, such as "tags" for tags.md, so no entity may exist
    // under it.
    const std::string id = std::filesystem::path(c.name).stem().string();
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE entity_id = '" + id + "'"), "0");
  }
}

// Cells are joined with " | ". The separator that all_content_of puts between chunks has no
// spaces, so these matches can only come from within a row.
TEST_F(ProcessingTest, TablesAreChunkedByRowsAndStoredForTheTableTools) {
  const std::string path = write("people.csv", "name,age\nAnn,30\nBo,41\n");
  auto result = process(path);
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  EXPECT_EQ(*result, 1u);
  EXPECT_THAT(all_content_of(path), HasSubstr("name | age"));
  EXPECT_THAT(all_content_of(path), HasSubstr("Bo | 41"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM structured_tables"), "1");
}

TEST_F(ProcessingTest, BrokenAndUnreadableFilesFailAndStoreNothing) {
  const std::string broken = write("broken.docx", "not a zip archive");
  // Built by hand because write() would create the file.
  const std::string missing = (vault_ / "gone.txt").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {broken, "Document extraction failed for " + broken + ": "},
      {missing, "Document extraction failed for " + missing + ": No such file or directory"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    auto result = process(path);
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, as the reason for the broken archive comes from the extractor.
    EXPECT_THAT(to_string(result.error()), ::testing::StartsWith(text));
    EXPECT_EQ(chunks_of(path), "0");
  }
}

// With a reporter the progress line is printed with the path in brackets and also sent as an
// event; without one it is printed bare and no event is sent. "Twelve chars" is 6 + 1 + 5 = 12
// characters with no newline, which gives the count in the messages.
TEST_F(ProcessingTest, ProgressGoesToTheReporterOrElseToTheConsole) {
  const std::string path = write("notes.txt", "Twelve chars");
  auto reporter = std::make_shared<const StatusReporter>(app_, path);
  ASSERT_TRUE(process(path, reporter).has_value());
  EXPECT_THAT(out_, HasSubstr("[Velmorant] [" + path + "] Chunking extracted text (12 characters)...\n"));
  const auto events = recorder_.status_of(path);
  ASSERT_FALSE(events.empty());
  // Compares the dumped text, so the order of the keys and the explicit nulls are part of what is
  // checked.
  EXPECT_EQ(util::dump_json(events.front()),
            "{\"file_path\":\"" + path +
                "\",\"status\":\"processing\",\"error\":null,\"chunks_count\":null,\"progress_message\":\"Chunking "
                "extracted text (12 characters)...\"}");

  // The last check looks at the events of all files, so those of the first run have to go.
  recorder_.clear();
  const std::string other = write("other.txt", "Twelve chars");
  ASSERT_TRUE(process(other).has_value());
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Chunking extracted text (12 characters)...\n"));
  EXPECT_TRUE(recorder_.all().empty());
}

// Both files hold the same sentence and differ only in extension. The person has to exist first,
// since membership is only linked for known names.
TEST_F(ProcessingTest, SourceFilesAreLinkedToTheProfileButNotMinedForProjects) {
  ASSERT_TRUE(db::upsert_entity(db_path_, "person-ann", "Person", "Ann", std::nullopt).has_value());
  const std::string text = "Ann member of Rocket\n";
  const std::string notes = write("notes.txt", text);
  const std::string code = write("script.py", text);
  ASSERT_TRUE(process(notes).has_value());
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Semantic extraction complete: "));
  ASSERT_TRUE(process(code).has_value());
  EXPECT_THAT(out_, HasSubstr("[Velmorant] Skipping semantic extraction for source file: " + code + "\n"));
  // out_ now holds the second run alone, so the completion line of notes.txt cannot interfere.
  EXPECT_THAT(out_, Not(HasSubstr("Semantic extraction complete")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'VOLUNTEERS_WITH'"), "1");
  // One triple for each file, source code included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "2");
}

TEST_F(ProcessingTest, BrokenExtractionConfigStillLinksProjectsAndTheProfile) {
  // Has to be set before process() runs, so that the extraction config is looked up under the
  // test's own folder.
  test_support::ScopedEnv config_home("XDG_CONFIG_HOME", (dir_ / "config").string());
  std::filesystem::create_directories(dir_ / "config" / "velmorant");
  test_support::write_all(dir_ / "config" / "velmorant" / "velmorant_config.json", "{ not json");
  ASSERT_TRUE(db::upsert_entity(db_path_, "person-ann", "Person", "Ann", std::nullopt).has_value());
  const std::string notes = write("notes.txt", "Ann member of Rocket\n");
  // A config that cannot be parsed skips only the semantic step; the file is still indexed and the
  // call succeeds.
  ASSERT_TRUE(process(notes).has_value());
  EXPECT_THAT(err_, HasSubstr("[Velmorant] Failed to load extraction config: "));
  EXPECT_THAT(err_, HasSubstr(", skipping semantic extraction\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'VOLUNTEERS_WITH'"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), "1");
}

// Each line is processed against the people Ann and Bo Li ("Bo" alone is not
// a person); the result lists the triples made.
TEST_F(ProcessingTest, ProjectMembershipLines) {
  ASSERT_TRUE(db::upsert_entity(db_path_, "person-ann", "Person", "Ann", std::nullopt).has_value());
  ASSERT_TRUE(db::upsert_entity(db_path_, "person-bo", "Person", "Bo Li", std::nullopt).has_value());
  // The profile entity already exists at this point. Renaming it lets the "mia" case show that the
  // profile counts as a person and that names match in any letter case.
  exec("UPDATE entities SET display_name = 'Mia' WHERE entity_id = 'profile-default'");
  // Quotes, commas and full stops around a name or project are dropped, but a comma between
  // "member" and "of" breaks the phrase. A project must start with a capital letter, accented ones
  // included, so "rocket" and "3D" give nothing. Hyphens and underscores may be part of it, "&"
  // may not, and the bare words "Project" and "Company" are refused.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Ann member of Rocket", {"person-ann_member_of_Rocket"}},
      {"\"Ann,\" MEMBER Of Rocket.", {"person-ann_member_of_Rocket"}},
      {"mia member of Hackers and Ann member of Rocket", {"profile-default_member_of_Hackers", "person-ann_member_of_Rocket"}},
      {"Ann member, of Rocket", {}},
      {"Ann member of rocket", {}},
      {"Ann member of 3D", {}},
      {"Ann member of R&D", {}},
      {"Ann member of Project", {}},
      {"Ann member of Company", {}},
      {"Bo member of Rocket", {}},
      {"the end: Ann member of", {}},
      {"Ann member of Été-club_2", {"person-ann_member_of_Été-club_2"}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    // Clears the triples of the case before, so the query below sees only those made from this
    // line.
    exec("DELETE FROM knowledge_graph WHERE predicate = 'VOLUNTEERS_WITH'");
    // The line sits between two others and ends in CRLF, so the carriage return must not become
    // part of the project name.
    ASSERT_TRUE(link_project_membership(db_path_, "intro\n" + line + "\r\nend").has_value());
    std::vector<std::string> got;
    auto conn = open();
    // Row order is the order of insertion, so the expected lists follow the order of the sentences
    // in the line.
    auto stmt = conn.prepare("SELECT triple_id FROM knowledge_graph WHERE predicate = 'VOLUNTEERS_WITH' ORDER BY rowid");
    ASSERT_TRUE(stmt.has_value());
    while (*stmt->step()) got.push_back(stmt->column_text(0));
    EXPECT_EQ(got, expected);
  }
  // A second run over the same text adds nothing; an existing entity named
  // like the project keeps its own type.
  ASSERT_TRUE(db::upsert_entity(db_path_, "Apollo", "Skill", "Apollo", std::nullopt).has_value());
  ASSERT_TRUE(link_project_membership(db_path_, "Ann member of Apollo").has_value());
  ASSERT_TRUE(link_project_membership(db_path_, "Ann member of Apollo").has_value());
  // A project's entity id is its plain name, so it meets the Skill entity stored above under the
  // same id.
  EXPECT_EQ(count("SELECT entity_type FROM entities WHERE entity_id = 'Apollo'"), "Skill");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_graph WHERE object_id = 'Apollo'"), "1");
}

TEST(MarkupText, RtfControlWordsAndGroupsAreStripped) {
  // A control word takes one following whitespace character with it. In "\\par\n" that is the
  // newline, so the lines run together; in "\\par \n" it is the space, so the newline survives.
  // Lines are then trimmed and blank ones dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\\rtf1\\ansi Hello \\b world\\b0 !}", "Hello world!"},
      {"a\\{b\\}c", "a{b}c"},
      {"caf\\'e9 au lait", "cafau lait"},
      {"line one\\par\nline two", "line oneline two"},
      {"line one\\par \nline two", "line one\nline two"},
      {"  padded  \n\n\n  lines ", "padded\nlines"},
      // A brace straight after a control word is kept, like an escaped one.
      {"{\\fonttbl{\\f0 Arial;}}Body", "{Arial;Body"},
  };
  // The input is printed on failure to tell the cases apart, and the loop carries on to the next
  // one.
  for (const auto& [rtf, text] : cases) EXPECT_EQ(extract_rtf_text(rtf), text) << rtf;
}

}  // namespace
