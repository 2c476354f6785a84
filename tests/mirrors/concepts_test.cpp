/*
 * Checks the path of a concept between its Markdown file and its metadata, first in parts and then
 * as a whole. The early tests take text apart and put it together: splitting off the front matter,
 * reading and writing its YAML, scanning links and validating ids. The later ones use real files,
 * where sync_okf_concept reads a file, concept_metadata turns it into JSON and write_okf_concept
 * writes it back. The rule that joins them is stability: text the writer produced must read back
 * to the same record and must not cause another write.
 */
#include "mirrors/concepts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace mirrors::okf_sync {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::TempDir;
using test_support::write_all;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(OkfSplit, Delimiters) {
  // Blank lines before the opening delimiter, after the closing one and at the end of the body are
  // all dropped.
  auto lf = split_frontmatter("\n\n---\ntype: Note\n---\n\nBody text\n");
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->first, "type: Note");
  EXPECT_EQ(lf->second, "Body text");
  auto crlf = split_frontmatter("---\r\ntype: Note\r\n---\r\nBody\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(*crlf, (std::pair<std::string, std::string>{"type: Note", "Body"}));

  // The last --- has no line break after it and so does not count as a closing delimiter.
  auto unclosed = split_frontmatter("---\ntype: Note\n---");
  ASSERT_FALSE(unclosed);
  // to_string puts the kind of error in front, while the message field used below holds the bare
  // text.
  EXPECT_EQ(to_string(unclosed.error()), "Invalid OKF structure: Missing closing frontmatter delimiter");
  auto none = split_frontmatter("# Title\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Missing YAML frontmatter delimiter");
}

TEST(OkfFrontmatterRead, ValuesAndDefaults) {
  auto minimal = mirrors::okf_sync::parse_frontmatter("type: Note");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->type, "Note");
  EXPECT_FALSE(minimal->title);
  EXPECT_FALSE(minimal->description);
  EXPECT_TRUE(minimal->tags.empty());
  EXPECT_TRUE(minimal->resource.empty());
  EXPECT_TRUE(minimal->extra.empty());

  // One document for several rules: a null title reads as absent, a bare tags key as an empty
  // list, and the unknown note inside a resource is dropped, while unknown keys at the top level
  // go to extra.
  auto full = mirrors::okf_sync::parse_frontmatter(
      "author: Ada\ntype: Concept\ntitle: null\ntags:\nresource:\n  - url: https://x.test/a\n    note: dropped\n"
      "    type: paper\ndate: 2024-05-01\nauthor: Grace\ncount: 3\nflag: 'true'\n");
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->title);
  EXPECT_TRUE(full->tags.empty());
  EXPECT_EQ(full->resource, (std::vector<mirrors::okf_sync::OkfResource>{{"https://x.test/a", "paper", std::nullopt}}));
  // A repeated extra key keeps its first place with its last value.
  EXPECT_EQ(util::dump_json(full->extra), R"({"author":"Grace","date":"2024-05-01","count":3,"flag":"true"})");
}

// A bare tags key is accepted in the test above, but an explicit null is refused here. Only known
// keys such as type may not repeat; a repeated extra key is allowed.
TEST(OkfFrontmatterRead, Refusals) {
  struct Case {
    const char* yaml;
    const char* error_start;
  };
  const Case cases[] = {
      {"title: x", "missing field `type`"},
      {"", "missing field `type`"},
      {"type: A\ntype: B", "duplicate field `type`"},
      {"type: A\ntags: null", "invalid type: unit value, expected a sequence"},
      {"type: A\ntags: ml", "invalid type: string \"ml\", expected a sequence"},
      {"type: A\nresource:\n  url: u", "invalid type: map, expected a sequence"},
      {"type: A\nresource:\n  - type: paper", "missing field `url`"},
      {"type: A\nresource:\n  - just-a-text", "invalid type: string \"just-a-text\", expected struct OkfResource"},
      {"- type: A", "invalid type: sequence, expected struct OkfFrontmatter"},
      {"type: [unclosed", ""},
  };
  for (const auto& c : cases) {
    auto fm = mirrors::okf_sync::parse_frontmatter(c.yaml);
    ASSERT_FALSE(fm) << c.yaml;
    EXPECT_THAT(fm.error(), StartsWith(c.error_start)) << c.yaml;
  }
}

TEST(OkfFrontmatterWrite, KeyOrderNullsAndQuoting) {
  mirrors::okf_sync::OkfFrontmatter fm;
  fm.type = "Concept";
  // Each value probes one quoting rule. 02139 without quotes could be read as a number, and yes
  // and n are booleans in YAML 1.1, even as keys. A colon followed by a space would start a
  // mapping. The two-line text has no final line break, hence the |- form, and 1.0 must not shrink
  // to 1.
  fm.extra = util::Json::parse(
      R"({"owner":"me","when":"2024-05-01","zip":"02139","yes":"yes","colon":"a: b","multi":"line one\nline two",)"
      R"("n":1.0,"list":[{"k":"v","w":[1,2]},"x"],"empty":{}})");
  const std::string yaml = mirrors::okf_sync::write_frontmatter(fm);
  EXPECT_EQ(yaml,
            "type: Concept\ntitle: null\ndescription: null\ntags: []\nresource: []\nowner: me\nwhen: 2024-05-01\n"
            "zip: '02139'\n'yes': 'yes'\ncolon: 'a: b'\nmulti: |-\n  line one\n  line two\n'n': 1.0\nlist:\n- k: v\n"
            "  w:\n  - 1\n  - 2\n- x\nempty: {}\n");
  // What is written reads back to the same record (dates stay texts).
  auto back = mirrors::okf_sync::parse_frontmatter(yaml);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->extra, fm.extra);
  EXPECT_EQ(write_frontmatter(*back), yaml);
}

TEST(OkfLinks, Scan) {
  // An image counts as a link too, and a predicate belongs to the link directly in front of it.
  EXPECT_EQ(mirrors::okf_sync::scan_links("see [Neural nets](concepts/neural-nets){predicate=RELATED_TO} and ![chart](c.png)"),
            (std::vector<mirrors::okf_sync::OkfLink>{{"concepts/neural-nets", "Neural nets", "RELATED_TO"}, {"c.png", "chart", {}}}));
  // An unclosed outer bracket does not hide the link inside it: the text is b, not a [b.
  EXPECT_EQ(mirrors::okf_sync::scan_links("[a [b](c)"), (std::vector<mirrors::okf_sync::OkfLink>{{"c", "b", {}}}));
  // Braces without predicate= add no predicate, but the link before them is still found.
  EXPECT_EQ(mirrors::okf_sync::scan_links("[x](y){predicate=}[z](w){pred}"),
            (std::vector<mirrors::okf_sync::OkfLink>{{"y", "x", ""}, {"w", "z", {}}}));
  // Three near misses: no target at all, a space between text and target, and a target that is
  // never closed.
  EXPECT_TRUE(mirrors::okf_sync::scan_links("[no target] (x) [open](never").empty());
}

TEST(OkfIds, Validation) {
  struct Case {
    std::string id;
    std::string result;  // the normalised id, or the refusal text
  };
  // The cases also fix which refusal wins: ../x is caught by the leading dot before the '..' rule
  // is reached, whereas a/../b gets that far. Drive prefixes count as not relative even where the
  // platform knows no drives. A backslash becomes a slash, but a single-dot component is left as
  // it is.
  const std::vector<Case> cases = {
      {"", "concept_id cannot be empty"},
      {std::string(256, 'a'), "concept_id too long (256 chars, max 255)"},
      {".hidden/x", "concept_id cannot start with '.'"},
      {"../x", "concept_id cannot start with '.'"},
      {"a/../b", "concept_id contains a '..' component: a/../b"},
      {"/abs", "concept_id is not a relative path: /abs"},
      {"C:/x", "concept_id is not a relative path: C:/x"},
      {"c:rel", "concept_id is not a relative path: c:rel"},
      {"a\nb", "concept_id contains control characters"},
      {"a/./b", "a/./b"},
      {"notes\\ml", "notes/ml"},
  };
  for (const auto& c : cases) {
    auto got = mirrors::okf_sync::validate_concept_id(c.id);
    // Folds both outcomes into one string, so a case that should be refused but passes shows the
    // id it returned.
    EXPECT_EQ(got ? *got : got.error().message, c.result) << c.id;
  }
  // An entity id counts as a concept path when it has a folder and its last part has no extension.
  // In a/.b the leading dot starts a name, not an extension, so it passes.
  for (auto [id, ok] : {std::pair{"concepts/ml", true}, {"ml", false}, {"concepts/ml.md", false},
                        {"concepts/report.final", false}, {"a/.b", true}})
    EXPECT_EQ(mirrors::okf_sync::concept_path_for_entity(id), ok) << id;
}

TEST(OkfConceptFile, IdRelativeToTheWatchFolder) {
  TempDir dir;
  fs::create_directories(dir / "vault/concepts");
  write_all(dir / "vault/concepts/ml.md", "---\ntype: Skill\ntitle: ML\n---\nSee [graphs](../topics/graphs.md)\n");
  auto c = mirrors::okf_sync::sync_okf_concept(dir / "vault/concepts/ml.md", dir / "vault");
  ASSERT_TRUE(c) << to_string(c.error());
  EXPECT_EQ(c->concept_id, "concepts/ml");
  EXPECT_EQ(c->body, "See [graphs](../topics/graphs.md)");
  ASSERT_EQ(c->links.size(), 1u);

  auto outside = mirrors::okf_sync::sync_okf_concept(dir / "vault/concepts/ml.md", dir / "elsewhere");
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message, StartsWith("File not in bundle: "));
}

TEST(OkfConceptFile, WriteBackReachesAFixedPoint) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  fs::create_directories(vault / "concepts");
  const fs::path file = vault / "concepts/ml.md";
  // As a person might write it: odd spacing, quotes, a multi-line description.
  write_all(file,
            "---\ntype:   Skill\ntitle: \"Machine learning\"\ndescription: |\n  Learning from data.\n  Second line.\n"
            "tags: [ml, ai]\nresource:\n  - url: https://x.test/paper\n    type: paper\nowner: me\n---\n\n"
            "# Machine learning\n\nSee [graphs](../topics/graphs.md){predicate=USES}.\n");

  // One full cycle from file to concept to metadata and back to the file. The body is not handed
  // to the writer, which must take it from the file already there.
  auto ingest_and_write_back = [&] {
    auto c = mirrors::okf_sync::sync_okf_concept(file, vault);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns JSON.
    EXPECT_TRUE(c);
    EXPECT_EQ(c->concept_id, "concepts/ml");
    const util::Json meta = mirrors::okf_sync::concept_metadata(*c);
    const std::string title = c->frontmatter.title.value_or(c->concept_id);
    auto written = mirrors::okf_sync::write_okf_concept(vault, c->concept_id, c->frontmatter.type, title, meta);
    EXPECT_TRUE(written) << (written ? "" : to_string(written.error()));
    return meta;
  };
  const util::Json first_meta = ingest_and_write_back();
  // The type is not in the metadata and goes to the writer as its own argument. The list is called
  // resources here but resource in the file, and owner, an extra key, sits beside the known ones.
  EXPECT_EQ(util::dump_json(first_meta),
            R"({"title":"Machine learning","description":"Learning from data.\nSecond line.\n","tags":["ml","ai"],)"
            R"("resources":[{"url":"https://x.test/paper","type":"paper"}],"owner":"me"})");
  const std::string once = read_all(file);
  // The first rewrite normalises the front matter: spacing and needless quotes go, the inline tag
  // list becomes a block list, and the resource's absent description is written as null. The body
  // keeps its text apart from the final line break.
  EXPECT_EQ(once,
            "---\ntype: Skill\ntitle: Machine learning\ndescription: |\n  Learning from data.\n  Second line.\n"
            "tags:\n- ml\n- ai\nresource:\n- url: https://x.test/paper\n  type: paper\n  description: null\n"
            "owner: me\n---\n\n# Machine learning\n\nSee [graphs](../topics/graphs.md){predicate=USES}.");
  const auto backups = [&] {
    int n = 0;
    // The comparison yields a bool, so each matching name adds one.
    for (const auto& e : fs::directory_iterator(vault / "concepts"))
      n += e.path().filename().string().find(".before-overwrite-") != std::string::npos;
    return n;
  };
  EXPECT_EQ(backups(), 1);  // the first rewrite kept the user's own text aside

  // A second ingest of the rewritten file writes nothing: same bytes, same
  // modification time, no further backup.
  const auto mtime = fs::last_write_time(file);
  const util::Json second_meta = ingest_and_write_back();
  EXPECT_EQ(second_meta, first_meta);
  EXPECT_EQ(read_all(file), once);
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(backups(), 1);
}

TEST(OkfConceptFile, NewConceptAndKnownKeysInMetadata) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  fs::create_directories(vault);
  // Metadata from an agent may carry keys the front matter owns itself; they
  // must not come out twice, or the file could never be read again.
  const util::Json meta = util::Json::parse(
      R"({"tags":["x",3],"resources":[{"url":"u"},{"type":"only"}],"owner":"me","type":"Other","resource":[]})");
  ASSERT_TRUE(mirrors::okf_sync::write_okf_concept(vault, "topics/graphs", "Topic", "Graphs", meta));
  const fs::path file = vault / "topics" / "graphs.md";  // folders, not a name with a separator in it
  ASSERT_TRUE(fs::exists(file));
  // With no file to take a body from, the writer makes a heading from the title and adds a stock
  // sentence.
  EXPECT_EQ(read_all(file),
            "---\ntype: Topic\ntitle: Graphs\ndescription: null\ntags:\n- x\nresource:\n- url: u\n  type: null\n"
            "  description: null\nowner: me\n---\n\n# Graphs\n\nThis concept was created via Velmorant MCP.");
  auto back = mirrors::okf_sync::sync_okf_concept(file, vault);
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(back->frontmatter.type, "Topic");

  auto refused = mirrors::okf_sync::write_okf_concept(vault, "../escape", "Topic", "X", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "Invalid OKF structure: concept_id cannot start with '.'");

  // A concept file whose front matter cannot be read is left untouched.
  write_all(vault / "topics/broken.md", "---\ntitle: no type\n---\nbody");
  // The writer has to read an existing file before replacing it, so a missing type stops it before
  // anything is written.
  auto broken = mirrors::okf_sync::write_okf_concept(vault, "topics/broken", "Topic", "B", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_THAT(to_string(broken.error()), HasSubstr("missing field `type`"));
  EXPECT_EQ(read_all(vault / "topics/broken.md"), "---\ntitle: no type\n---\nbody");
}

}  // namespace
}  // namespace mirrors::okf_sync
