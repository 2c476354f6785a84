// facts.md: export, the user's hand edits, preview and apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/facts/fact_proposals.hpp"
#include "db/facts/fact_review.hpp"
#include "db/schema.hpp"
#include "mirrors/facts.hpp"
#include "support/db_fixture.hpp"
#include "support/small_disk.hpp"

namespace {

namespace fs = std::filesystem;
namespace facts = db::facts;
namespace mirror = mirrors::facts_mirror;
using util::Json;

// Reads raw bytes, which the size checks and the byte-for-byte comparisons below depend on. A file
// that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// Changes the first match only, so the search text must be specific enough to hit the intended
// block. A missing match is a fatal failure, but it returns from this helper alone and the calling
// test carries on.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class FactsMirrorTest : public test_support::DbTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_schema(db_path_)); }
  // Adds the same source to every fact and returns the new id. On failure it records the error and
  // returns an empty string, since a function that returns a value cannot use ASSERT.
  std::string propose(const Json& args) {
    Json a = args;
    a["sources"] = Json::array({{{"file", "cv.md"}}});
    auto r = facts::propose_fact(db_path_, a, "agent", std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? (*r)["fact"]["id"].get<std::string>() : "";
  }
  // For exports that should succeed, needs_import included: that is a status in the result, not an
  // error. Tests that expect an error call export_facts_file themselves.
  Json exported(bool force = false) {
    auto r = mirror::export_facts_file(db_path_, folder_, {vault_}, force);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? *r : Json();
  }
  fs::path file() const { return fs::path(folder_) / "facts.md"; }

  // Not const, because the small-disk test points it at another place before exporting. file()
  // builds its path on each call and so follows the change.
  std::string folder_ = (dir_ / "VelmorantDrivePrivate").string();
  std::string vault_ = (dir_ / "vault").string();
};

TEST_F(FactsMirrorTest, AnEmptyStoreWritesTheHeaderAndTheNoFactsLine) {
  const Json r = exported();
  EXPECT_EQ(r["status"], "written");
  EXPECT_EQ(r["facts"], 0);
  // The header is pinned by its length in bytes, so any rewording that changes the length must
  // change this number too.
  EXPECT_EQ(read(file()).size(), 898u);
  EXPECT_EQ(read(fs::path(folder_) / ".facts.md.exported").size(), 64u);
}

TEST_F(FactsMirrorTest, TheRevisionStampIgnoresFieldOrderButNotTagOrder) {
  const Json fields = {{"b", 1}, {"a", "x"}};
  // A fixed stamp, not just a comparison of two calls, so a change in how it is computed is
  // noticed. JSON objects here keep insertion order, so the next line really passes the fields the
  // other way round.
  EXPECT_EQ(mirror::fact_rev("career", "role", "abc", fields, {"lead"}), "8a90c7ba");
  EXPECT_EQ(mirror::fact_rev("career", "role", "abc", {{"a", "x"}, {"b", 1}}, {"lead"}), "8a90c7ba");
  EXPECT_NE(mirror::fact_rev("career", "role", "abc", fields, {"lead", "x"}),
            mirror::fact_rev("career", "role", "abc", fields, {"x", "lead"}));
}

TEST_F(FactsMirrorTest, BlocksShowHeadingsLabelsAndReadOnlyMarks) {
  // One character over the heading limit: 71 letters are cut to 70 plus an ellipsis.
  const std::string id = propose({{"domain", "career"}, {"kind", "role"}, {"statement", std::string(71, 's')}});
  // The years are given as text, so the file must quote '10' or it would come back as a number.
  propose({{"domain", "career"}, {"kind", "skill"}, {"statement", "SQL"}, {"fields", {{"years", "10"}}}});
  ASSERT_TRUE(facts::confirm_fact(db_path_, id, nullptr, facts::kActorDesktop));
  EXPECT_EQ(exported()["facts"], 2);
  const std::string text = read(file());
  EXPECT_NE(text.find("\n## career  (2 facts)\n"), std::string::npos);
  EXPECT_NE(text.find("### " + std::string(70, 's') + "… (role, confirmed)\n"), std::string::npos);
  EXPECT_NE(text.find("### SQL (skill, pending review)\n"), std::string::npos);
  EXPECT_NE(text.find("\nid: " + id + "  # read-only\n"), std::string::npos);
  EXPECT_NE(text.find("\ntags: []\nsources:  # read-only\n- file: cv.md\n\n```\n"), std::string::npos);
  EXPECT_NE(text.find("  years: '10'\n"), std::string::npos);
  // Exporting again without edits writes the same bytes.
  EXPECT_EQ(exported()["status"], "written");
  EXPECT_EQ(read(file()), text);
}

TEST_F(FactsMirrorTest, UnimportedEditsAreNeverOverwrittenWithoutForce) {
  exported();
  // One extra line break is enough to count as an edit, because the file is compared with what the
  // last export recorded.
  write(file(), read(file()) + "\n");
  EXPECT_EQ(exported()["status"], "needs_import");
  EXPECT_EQ(exported(true)["status"], "written");
  // The forced export left file and marker in agreement. Without the marker nothing shows that the
  // file is unedited, so the export holds back here as well.
  fs::remove(fs::path(folder_) / ".facts.md.exported");
  EXPECT_EQ(exported()["status"], "needs_import");
}

// facts.md is the file the user edits and imports: an export that runs out
// of room leaves the previous one whole, and its marker with it.
TEST_F(FactsMirrorTest, AnExportWithoutRoomLeavesThePreviousFileWhole) {
  const fs::path small = dir_ / "small";
  test_support::SmallFileSystem disk(small, "1m");
  // Mounting may not be allowed on the machine running the tests, so the test is skipped there
  // instead of failing.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here";
  folder_ = (small / "VelmorantDrivePrivate").string();
  exported();
  const std::string before = read(file());
  const std::string marker = read(fs::path(folder_) / ".facts.md.exported");
  // Forty statements of more than 250 characters make the next export over 10,000 characters
  // longer than the one on disk, so it cannot fit in the room left for the old file.
  for (int i = 0; i < 40; ++i)
    propose({{"domain", "career"}, {"kind", "note"}, {"statement", "Note " + std::to_string(i) + std::string(250, 'n')}});
  test_support::fill_up(small / "filler");
  // Forced, so that the edit check cannot end the export early and the lack of room is what stops
  // it.
  auto r = mirror::export_facts_file(db_path_, folder_, {vault_}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().detail.starts_with("couldn't write facts.md: ")) << r.error().detail;
  EXPECT_EQ(read(file()), before);
  EXPECT_EQ(read(fs::path(folder_) / ".facts.md.exported"), marker);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing. Exactly two may
  // remain: a half-written temporary file left in the folder would show up here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".facts.md.exported", "facts.md"}));
}

TEST_F(FactsMirrorTest, AFolderInsideAWatchedFolderIsRefused) {
  fs::create_directories(vault_);
  // The vault itself, a folder below it that does not exist yet, and the vault with a trailing
  // slash must all be recognised as inside.
  for (const std::string& folder : {vault_, vault_ + "/private", vault_ + "/"}) {
    auto r = mirror::export_facts_file(db_path_, folder, {"", vault_}, false);
    ASSERT_FALSE(r) << folder;
    EXPECT_TRUE(r.error().detail.starts_with("The facts file can't be created because its folder is inside your "
                                              "watched vault (" + vault_ + ")"));
  }
  EXPECT_FALSE(fs::exists(fs::path(vault_) / "facts.md"));
  // The sibling's path begins with the same characters as the vault's but is another folder, so a
  // plain text prefix test would wrongly refuse it.
  EXPECT_TRUE(mirror::export_facts_file(db_path_, vault_ + "-other", {vault_}, false));
}

// Follows four exported facts and three added blocks through preview and apply. Engineer and
// Python are edited in the file, Go is edited both in the file and in the app, and Cobol is
// rejected in the app. The added blocks are a new project, a repeat of the rejected fact and a
// list that is not a fact.
TEST_F(FactsMirrorTest, HandEditsRoundTrip) {
  const std::string confirmed = propose({{"domain", "career"}, {"kind", "role"}, {"statement", "Engineer"},
                                          {"fields", {{"title", "Engineer"}}}});
  const std::string pending = propose({{"domain", "career"}, {"kind", "skill"}, {"statement", "Python"}});
  const std::string changed_in_app = propose({{"domain", "career"}, {"kind", "skill"}, {"statement", "Go"}});
  const std::string rejected = propose({{"domain", "career"}, {"kind", "skill"}, {"statement", "Cobol"}});
  ASSERT_TRUE(facts::confirm_fact(db_path_, confirmed, nullptr, facts::kActorDesktop));
  exported();
  // The rejection and the app edit must come after the export: the file then still shows both
  // facts as they were, which is what makes one block an error and the other stale.
  ASSERT_TRUE(facts::set_fact_status(db_path_, rejected, "rejected", facts::kActorDesktop));
  const Json app_edit = {{"statement", "Golang"}};
  ASSERT_TRUE(facts::edit_fact(db_path_, changed_in_app, &app_edit));

  std::string text = read(file());
  replace_once(text, "  title: Engineer", "  title: Senior Engineer\n  team: 3");
  replace_once(text, "statement: Python", "statement: Python 3");
  // The line break is part of the search text, so only a statement that is exactly Go matches.
  replace_once(text, "statement: Go\n", "statement: Go 1.22\n");
  // The domain and tags are untidy on purpose: they are stored as side_projects and as sql, lead
  // and ops, with the blank entry dropped.
  text += "\n```yaml\ndomain: Side Projects\nkind: project\nstatement: Built a robot\ntags: sql, Lead, ,ops\n```\n";
  text += "\n```yaml\ndomain: career\nkind: skill\nstatement: cobol\n```\n";
  text += "\n```yaml\n- just a list\n```\n";
  write(file(), text);

  auto preview = mirror::preview_facts_file(db_path_, folder_, {vault_});
  ASSERT_TRUE(preview) << preview.error().detail;
  const Json& summary = (*preview)["summary"];
  // The two creations are the robot and the second cobol block: the preview does not yet see that
  // the latter repeats a rejected fact. The updates are Engineer and Python, and the stale block
  // is Go.
  EXPECT_EQ(summary["create"], 2);
  EXPECT_EQ(summary["update"], 2);
  EXPECT_EQ(summary["stale"], 1);
  // The rejected fact's block and the list.
  EXPECT_EQ(summary["error"], 2);
  EXPECT_EQ(summary["not_in_file"], 0);
  // Items follow the blocks in the file, not the order of proposing: Engineer, Cobol, Go, Python,
  // then the three added blocks. The indexes below rely on this.
  const Json& items = (*preview)["items"];
  // The number 3 is shown bare while texts are quoted, and team is listed before title although
  // the file has title first.
  EXPECT_EQ(items[0]["changes"], Json::array({"team: added 3", "title: \"Engineer\" → \"Senior Engineer\""}));
  EXPECT_EQ(items[1]["note"],
            "No fact has this id (was it deleted in the app?). Remove the block, or delete its `id`/`rev` lines to add "
            "it as a new fact.");
  EXPECT_EQ(items[2]["action"], "stale");
  EXPECT_EQ(items[3]["note"], "Still pending review — editing it here does not approve it.");
  EXPECT_EQ(items[6]["note"], "This block isn't a set of `key: value` lines.");

  // The digest ties the apply to the exact text that was previewed. One more line break makes it
  // refuse, and restoring the same bytes makes the old digest valid again.
  write(file(), text + "\n");
  EXPECT_EQ(mirror::apply_facts_file(db_path_, folder_, {vault_}, (*preview)["digest"]).error().detail,
            "facts.md changed since you previewed it. Preview the import again.");
  write(file(), text);
  auto applied = mirror::apply_facts_file(db_path_, folder_, {vault_}, (*preview)["digest"]);
  ASSERT_TRUE(applied) << applied.error().detail;
  // One fewer than the preview promised, because the cobol block is refused only when it is
  // applied.
  EXPECT_EQ((*applied)["created"], 1);
  EXPECT_EQ((*applied)["updated"], 2);
  // A block that matches a fact the user rejected is reported, not created.
  ASSERT_EQ((*applied)["failed"].size(), 1u);
  EXPECT_EQ((*applied)["failed"][0]["error"],
            "The user already reviewed and rejected this fact; do not propose it again or use it.");
  // Some blocks were not imported, so the file is not exported afresh and the user's text for them
  // stays in it.
  EXPECT_EQ((*applied)["refreshed_file"], false);
  // A fact the user writes by hand is stored as confirmed at once, without a review.
  EXPECT_EQ(scalar("SELECT status || ' ' || tags || ' ' || domain FROM facts WHERE statement = 'Built a robot'"),
            "user_confirmed [\"sql\",\"lead\",\"ops\"] side_projects");
  // Editing a pending fact raises its version but leaves it inferred, as the preview's note said.
  EXPECT_EQ(scalar("SELECT status || ' v' || version FROM facts WHERE id = '" + pending + "'"), "inferred v2");
}

// New blocks are checked against the stored facts and against each other
// through one index read per import: a block matching a stored fact (in
// another spacing and case) is skipped, a second copy of a new block is
// refused as identical, every other block is created.
TEST_F(FactsMirrorTest, NewBlocksAreCheckedAgainstStoredFactsAndEachOther) {
  const std::string go = propose({{"domain", "career"}, {"kind", "skill"}, {"statement", "Speaks Go"}});
  ASSERT_TRUE(facts::confirm_fact(db_path_, go, nullptr, facts::kActorDesktop));
  exported();
  std::string text = read(file());
  constexpr int kNew = 300;
  // Creates Skill number 0 to 299, so the block added last repeats number 7 from this same file
  // and no stored fact.
  for (int i = 0; i < kNew; ++i)
    text += "\n```yaml\ndomain: career\nkind: skill\nstatement: Skill number " + std::to_string(i) + "\n```\n";
  text += "\n```yaml\ndomain: career\nkind: skill\nstatement: speaks   GO\n```\n";
  text += "\n```yaml\ndomain: career\nkind: skill\nstatement: Skill number 7\n```\n";
  write(file(), text);

  auto preview = mirror::preview_facts_file(db_path_, folder_, {vault_});
  ASSERT_TRUE(preview) << preview.error().detail;
  // The preview counts 301 because it compares new blocks with stored facts only. The repeat of
  // number 7 is found during the apply, which creates 300 and reports one failure.
  EXPECT_EQ((*preview)["summary"]["create"], kNew + 1);
  EXPECT_EQ((*preview)["summary"]["skipped"], 1);
  auto applied = mirror::apply_facts_file(db_path_, folder_, {vault_}, (*preview)["digest"]);
  ASSERT_TRUE(applied) << applied.error().detail;
  EXPECT_EQ((*applied)["created"], kNew);
  ASSERT_EQ((*applied)["failed"].size(), 1u);
  EXPECT_EQ((*applied)["failed"][0]["error"], "An identical fact already exists; nothing was created.");
  // The 300 new facts plus the one confirmed before the export.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facts WHERE status = 'user_confirmed'"), std::to_string(kNew + 1));
}

}  // namespace

namespace {

// A statement edited far into a long text is shown from a little before the
// edit, so the preview's two sides differ where the user changed them.
TEST_F(FactsMirrorTest, AStatementChangeShowsWhereTheTextsDiffer) {
  // Long enough to force a cut. In the second case the texts agree for 70 letters plus the 9
  // characters of " led the ", so they part at 79. The excerpt starts 20 characters earlier, at
  // 59, which leaves 11 letters after the ellipsis. In the third, 19 letters and a space make up
  // the same 20. Go differs after two characters, so it is shown whole, without an ellipsis.
  const std::string lead(70, 'a');
  struct Case {
    std::string before, after, line;
  } cases[] = {
      {"Go", "Go 1.22", "statement: “Go” → “Go 1.22”"},
      {lead + " led the platform team", lead + " led the data team",
       "statement: “…" + std::string(11, 'a') + " led the platform team” → “…" + std::string(11, 'a') +
           " led the data team”"},
      {"Ünïcödé " + lead + " end", "Ünïcödé " + lead + " fin",
       "statement: “…" + std::string(19, 'a') + " end” → “…" + std::string(19, 'a') + " fin”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_TRUE(db::init_schema(db_path_));
    // Leaves the round with a single fact, so the preview must hold exactly one item.
    exec("DELETE FROM facts");
    propose({{"domain", "career"}, {"kind", "note"}, {"statement", c.before}});
    // Forced, because from the second round on the file still holds the previous round's edit,
    // which was previewed but never applied.
    exported(true);
    std::string text = read(file());
    replace_once(text, "statement: " + c.before + "\n", "statement: " + c.after + "\n");
    write(file(), text);
    auto preview = mirror::preview_facts_file(db_path_, folder_, {vault_});
    ASSERT_TRUE(preview) << preview.error().detail;
    ASSERT_EQ((*preview)["items"].size(), 1u) << preview->dump();
    EXPECT_EQ((*preview)["items"][0]["changes"], Json::array({c.line}));
  }
}

}  // namespace
