// The wire records' reader: what it accepts, and the exact refusal of what it
// does not, with the place where reading stopped.
#include <gtest/gtest.h>

#include <string>

#include "device_sync/wire_records.hpp"

namespace {

using namespace device_sync;
using util::Json;

// One row of a refusal table. The body goes to the reader under test, the whole error text is
// compared, and what only labels a failed check. Three tests below feed such tables to different
// readers.
struct Refusal {
  const char* what;
  std::string body;
  std::string error;
};

// Columns count from 1 and name the last byte read. In [{"deleted":false}] the closing brace is
// byte 18, and only there is it certain that relative_path will not come. A repeated key is
// refused as soon as the key itself ends (column 26), before its value. Text faults win over type
// faults: in [1,] the entry 1 would be refused like the 5 in [5], yet the trailing comma is what
// gets reported.
TEST(WireRecords, ManifestReaderRefusesWithTheReadersMessage) {
  const std::vector<Refusal> cases = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"not an array", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"entry not a record", "[5]", "invalid type: integer `5`, expected struct WireEntry at line 1 column 2"},
      {"first missing key in table order", R"([{"deleted":false}])",
       "missing field `relative_path` at line 1 column 18"},
      {"later missing key", R"([{"relative_path":"a","content_hash":"h","deleted":false}])",
       "missing field `timestamp` at line 1 column 57"},
      {"listed key twice", R"([{"deleted":true,"deleted":false}])", "duplicate field `deleted` at line 1 column 26"},
      {"array form too short", R"([["a"]])", "invalid length 1, expected struct WireEntry with 4 elements at line 1 column 6"},
      {"array form too long", R"([["a","h",false,5,6]])", "trailing characters at line 1 column 19"},
      {"fraction", R"([["a","h",false,1.5]])", "invalid type: floating point `1.5`, expected i64 at line 1 column 19"},
      {"exponent", R"([["a","h",false,1e3]])", "invalid type: floating point `1e3`, expected i64 at line 1 column 19"},
      {"above i64", R"([["a","h",false,9223372036854775808]])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {"wrong type of a field", R"([["a","h","no",5]])",
       "invalid type: string \"no\", expected a boolean at line 1 column 14"},
      {"trailing text", "[] x", "trailing characters at line 1 column 4"},
      {"second line", "[\n  {\"relative_path\": 1}]", "invalid type: integer `1`, expected a string at line 2 column 21"},
      {"syntax", "[1,]", "trailing comma at line 1 column 4"},
  };
  // The array form is positional with exactly four elements, so a fifth is refused at its first
  // byte: in [["a","h",false,5,6]] the 6 stands at column 19.
  for (const auto& c : cases) {
    // An accepted body ends the whole test here, because there would be no error to read; a wrong
    // message only fails its own row and the later rows still run.
    auto read = read_manifest_answer(c.body);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
}

// The change-list answer reads the same as written, in any other JSON form,
// and as the array of older servers (every row, no position); a request is
// read only in its own form, anything else is an older puller's.
TEST(WireRecords, ChangeListAnswersAndRequestsRead) {
  // The first entry carries a size and the second has none, so both spellings of an entry pass
  // through the writer. The position says how far the answer reaches (42), and since tells where
  // it starts (40).
  const ManifestAnswer answer{{WireEntry{"a.md", "h", false, 5, 3u}, WireEntry{"b \"q\".md", "h2", true, 6, {}}},
                              WirePosition{"db", 42},
                              40};
  const std::string written = write_manifest_changes_answer(answer);
  // The same answer with its keys in another order, extra white space and a line break, the second
  // entry in array form and an unknown key at the end. None of this may change what is read.
  const std::string spaced =
      "{ \"entries\": [ {\"timestamp\":5, \"relative_path\":\"a.md\", \"content_hash\":\"h\", \"deleted\":false, "
      "\"size\":3}, [\"b \\\"q\\\".md\", \"h2\", true, 6] ],\n \"since\": 40, \"generation\": 42, \"database\": \"db\", "
      "\"later\": 1 }";
  for (const std::string& body : {written, spaced}) {
    auto read = read_manifest_changes_answer(body);
    ASSERT_TRUE(read.has_value()) << body << ": " << read.error();
    // Writing the result again brings every accepted spelling back to one text, so a single string
    // comparison covers the entries, the position and since together.
    EXPECT_EQ(write_manifest_changes_answer(*read), written) << body;
  }
  // An answer without a starting point is valid and reads back with since empty. That differs from
  // an object lacking the key, which is refused further down.
  auto whole = read_manifest_changes_answer(write_manifest_changes_answer({answer.entries, WirePosition{"db", 42}, {}}));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->since, std::nullopt);
  // write_manifest_answer gives the bare array. The reader of change lists takes it too, and
  // leaves both position and since empty so that a caller can tell it from an answer with a
  // position.
  auto older = read_manifest_changes_answer(write_manifest_answer(answer.entries));
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->position, std::nullopt);
  EXPECT_EQ(older->since, std::nullopt);
  // The entries are compared through their written text, which includes the size of the first one.
  EXPECT_EQ(write_manifest_answer(older->entries), write_manifest_answer(answer.entries));
  auto missing = read_manifest_changes_answer(R"({"database":"db","generation":1,"entries":[]})");
  ASSERT_FALSE(missing.has_value());
  // rfind with start 0 finds the text only at the very beginning, so this checks a prefix and
  // leaves the column open.
  EXPECT_EQ(missing.error().rfind("missing field `since` at line 1", 0), 0u) << missing.error();

  EXPECT_EQ(read_manifest_request(write_manifest_request({WirePosition{"db", 7}}))->since, (WirePosition{"db", 7}));
  // A request without a position is still a valid request: the read succeeds with since empty. The
  // bodies below yield no request at all, and callers have to keep the two outcomes apart.
  EXPECT_EQ(read_manifest_request(write_manifest_request({}))->since, std::nullopt);
  // Being valid JSON is not enough: an array, a since that is a number and a position holding only
  // its database are refused just like an empty body.
  for (const char* other : {"", "x", "[]", R"({"since":5})", R"({"since":{"database":"db"}})"})
    EXPECT_FALSE(read_manifest_request(other).has_value()) << other;
}

TEST(WireRecords, ManifestReaderAcceptsBothFormsAndIgnoresUnknownKeys) {
  // The first entry has its keys out of order and gives size twice with different values. It is
  // still accepted, whereas a repeated deleted is refused. The second uses the array form, and the
  // blank after the closing bracket is not trailing text.
  auto read = read_manifest_answer(
      R"([{"size":1,"timestamp":-1,"size":2,"deleted":true,"content_hash":"h","relative_path":"a/b.md"},)"
      R"(["c.txt","h2",false,5]] )");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].relative_path, "a/b.md");
  EXPECT_TRUE((*read)[0].deleted);
  EXPECT_EQ((*read)[0].timestamp, -1);
  EXPECT_EQ((*read)[1].relative_path, "c.txt");
  EXPECT_EQ((*read)[1].timestamp, 5);
  // The two ends of the signed 64-bit range must be read exactly. One step further,
  // 9223372036854775808, is refused in the table of the first test.
  auto bounds = read_manifest_answer(R"([["a","h",false,-9223372036854775808],["b","h",true,9223372036854775807]])");
  ASSERT_TRUE(bounds.has_value()) << bounds.error();
  EXPECT_EQ((*bounds)[0].timestamp, INT64_MIN);
  EXPECT_EQ((*bounds)[1].timestamp, INT64_MAX);
  // An empty array is a valid answer with no entries; an empty body is an error. Mixing them up
  // would make a lost answer look like a peer without files.
  auto empty = read_manifest_answer("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The size an entry declares bounds the transfer of its content; a "size"
// the reader cannot trust is no bound, and never a refusal of the entry.
TEST(WireRecords, AnEntrysSizeIsReadOnlyWhenGivenOnceAsAWholeNumber) {
  // Each extra is spliced in after the timestamp and before the closing brace, so it brings its
  // own leading comma, and an empty one leaves an entry without the key.
  const struct {
    const char* what;
    std::string extra;
    // Zero is a declared size and must stay distinct from an absent one, hence the optional. The
    // field is unsigned over its full 64 bits, so the largest accepted value is above what
    // timestamp could hold.
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"absent", "", std::nullopt},
      {"a whole number", R"(,"size":12)", 12},
      {"zero", R"(,"size":0)", 0},
      {"the largest", R"(,"size":18446744073709551615)", UINT64_MAX},
      {"negative", R"(,"size":-1)", std::nullopt},
      {"a fraction", R"(,"size":1.5)", std::nullopt},
      {"a text", R"(,"size":"12")", std::nullopt},
      {"twice", R"(,"size":1,"size":2)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_manifest_answer(R"([{"relative_path":"a","content_hash":"h","deleted":false,"timestamp":1)" +
                                     c.extra + "}]");
    // Every row must be accepted, the ones with an unusable size included; only the size is
    // dropped.
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error();
    EXPECT_EQ(read->at(0).size, c.size) << c.what;
  }
  WireEntry sized{"a", "h", false, 1, std::nullopt};
  sized.size = 5;
  // A size, when present, is written as the last key, after timestamp.
  EXPECT_EQ(write_manifest_answer({sized}),
            R"([{"relative_path":"a","content_hash":"h","deleted":false,"timestamp":1,"size":5}])");
  EXPECT_EQ(read_manifest_answer(write_manifest_answer({sized}))->at(0).size, 5u);
}

// The keys come out as relative_path, content_hash, deleted, timestamp. An entry without a size
// gets no size key rather than a null, and ü is written as its UTF-8 bytes, not as an escape.
TEST(WireRecords, ManifestRoundTripsInTableOrder) {
  const std::vector<WireEntry> entries = {{"a.md", std::string(64, 'f'), false, 7, std::nullopt},
                                          {"b/ü.md", "h", true, -3, std::nullopt}};
  const std::string text = write_manifest_answer(entries);
  EXPECT_EQ(text, R"([{"relative_path":"a.md","content_hash":")" + std::string(64, 'f') +
                      R"(","deleted":false,"timestamp":7},{"relative_path":"b/ü.md","content_hash":"h",)"
                      R"("deleted":true,"timestamp":-3}])");
  auto back = read_manifest_answer(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[1].relative_path, "b/ü.md");
  EXPECT_EQ((*back)[1].timestamp, -3);
}

// The answer is written without a value tree; its text must be the tree's.
TEST(WireRecords, ManifestAnswerIsTheTextOfItsEntries) {
  // Chosen for where hand-written output could stray from the library's: quotes and backslashes,
  // control bytes, 0x7f, both ends of the integer ranges, two byte strings that are not valid
  // UTF-8, and empty strings.
  std::vector<WireEntry> entries = {
      {"plain/a.md", std::string(64, 'f'), false, 0, std::nullopt},
      {"quote \"and\" back\\slash.md", "h", true, -3, std::nullopt},
      {std::string("ctl\x01\ttab\n\x7f.md"), "h", false, INT64_MIN, 0},
      {"b/\xc3\xbc.md", "h", false, INT64_MAX, UINT64_MAX},
      {std::string("bad \xff\xc3 utf8"), "h\xfe", true, 1, 12},
      {"", "", false, 1, 1},
  };
  // The reference text comes from converting each entry to a JSON value and dumping the array. A
  // change to the entry's conversion or to dump_json therefore has to be matched in
  // write_manifest_answer, down to the treatment of broken UTF-8.
  util::Json tree = util::Json::array();
  for (const auto& e : entries) tree.push_back(util::Json(e));
  EXPECT_EQ(write_manifest_answer(entries), util::dump_json(tree));
  EXPECT_EQ(write_manifest_answer({}), "[]");
}

// Answers in the written form and in other forms read to the same entries.
TEST(WireRecords, ManifestReadsBackWhatItWritesAndOtherFormsAlike) {
  // Besides escapes and integer limits the list holds numbers of eighteen nines, positive and
  // negative, to probe long digit runs that still fit in 64 bits.
  const std::vector<WireEntry> entries = {
      {"plain/a.md", std::string(64, 'f'), false, 0, std::nullopt},
      {"quote \"and\" back\\slash.md", "h", true, -3, std::nullopt},
      {std::string("ctl\x01\ttab\n\x7f.md"), "h", false, INT64_MIN, 0},
      {"b/\xc3\xbc.md", "h", false, INT64_MAX, UINT64_MAX},
      {"", "", false, 1, 1},
      {"long/999999999999999999", "h", true, 999'999'999'999'999'999, 999'999'999'999'999'999},
      {"neg", "h", false, -999'999'999'999'999'999, 5},
  };
  // A fatal check inside a lambda leaves only the lambda, so after a size mismatch the caller goes
  // on to its next input. The size check has to come first because the loop indexes both vectors
  // by the length of want.
  const auto expect_same = [](const std::vector<WireEntry>& got, const std::vector<WireEntry>& want,
                              const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].relative_path, want[i].relative_path) << what << " " << i;
      EXPECT_EQ(got[i].content_hash, want[i].content_hash) << what << " " << i;
      EXPECT_EQ(got[i].deleted, want[i].deleted) << what << " " << i;
      EXPECT_EQ(got[i].timestamp, want[i].timestamp) << what << " " << i;
      EXPECT_EQ(got[i].size, want[i].size) << what << " " << i;
    }
  };
  // Takes each leading part of the list, from no entries to all seven, so that every entry is once
  // the last before the closing bracket.
  for (std::size_t n = 0; n <= entries.size(); ++n) {
    const std::vector<WireEntry> some(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
    auto back = read_manifest_answer(write_manifest_answer(some));
    ASSERT_TRUE(back.has_value()) << back.error();
    expect_same(*back, some, "written, " + std::to_string(n) + " entries");
  }
  const std::string hash(64, 'a');
  const std::vector<std::pair<std::string, WireEntry>> other_forms = {
      {R"([ {"relative_path":"a","content_hash":"h","deleted":false,"timestamp":1} ])",
       {"a", "h", false, 1, std::nullopt}},
      {R"([{"timestamp":2,"deleted":true,"content_hash":"h","relative_path":"a"}])", {"a", "h", true, 2, std::nullopt}},
      {R"([{"relative_path":"a","content_hash":"h","deleted":false,"timestamp":1,"size":-4}])",
       {"a", "h", false, 1, std::nullopt}},
      {R"([{"relative_path":"a","content_hash":"h","deleted":false,"timestamp":1,"size":4,"x":0}])",
       {"a", "h", false, 1, 4}},
      {R"([{"relative_path":"a\u00fc","content_hash":"h","deleted":false,"timestamp":1}])",
       {"a\xc3\xbc", "h", false, 1, std::nullopt}},
      {R"([["a","h",false,3]])", {"a", "h", false, 3, std::nullopt}},
  };
  for (const auto& [text, entry] : other_forms) {
    auto back = read_manifest_answer(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    expect_same(*back, {entry}, text);
  }
}

// A section may be missing or null, but one that is given must have all its lists: {"facts":{}} is
// refused for rows. A null section still counts as given, so naming facts a second time is a
// duplicate. Each struct also has an array form whose length must match its number of fields.
TEST(WireRecords, RecordsPayloadSections) {
  const std::vector<Refusal> cases = {
      {"empty section object", R"({"facts":{}})", "missing field `rows` at line 1 column 11"},
      {"section of wrong type", R"({"facts":[]})",
       "invalid length 0, expected struct FactsWireSection with 2 elements at line 1 column 11"},
      {"section a string", R"({"postings":"x"})",
       "invalid type: string \"x\", expected struct PostingsWireSection at line 1 column 15"},
      {"list field not a list", R"({"provenance":{"rows":{}}})",
       "invalid type: map, expected a sequence at line 1 column 23"},
      {"payload an array too short", "[null,null]",
       "invalid length 2, expected struct WirePayload with 3 elements at line 1 column 11"},
      {"provenance array form", R"({"provenance":[]})",
       "invalid length 0, expected struct ProvenanceWireSection with 1 element at line 1 column 16"},
      {"payload not a record", "true", "invalid type: boolean `true`, expected struct WirePayload at line 1 column 4"},
      {"duplicate section", R"({"facts":null,"facts":null})", "duplicate field `facts` at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto read = records_sync::read_payload(c.body);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }

  // Unlike the task payload, an empty object is accepted here. Absent sections stay absent when
  // written again, so the result is {} and not three empty sections.
  auto empty = records_sync::read_payload("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->facts || empty->postings || empty->provenance);
  EXPECT_EQ(records_sync::write_payload(*empty), "{}");

  // In the array form the places stand for facts, postings and provenance in that order, and null
  // means no section. The unknown key x inside the postings is ignored.
  auto nulls = records_sync::read_payload(R"([null,{"postings":[1],"documents":[],"tombstones":[],"x":1},null])");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->facts.has_value());
  ASSERT_TRUE(nulls->postings.has_value());
  EXPECT_EQ(nulls->postings->postings, std::vector<Json>{Json(1)});

  // List elements are free JSON values and survive the trip unchanged.
  records_sync::WirePayload full;
  full.facts = records_sync::FactsWireSection{{Json::parse(R"({"id":"f1","fields":{"n":1.0,"m":2}})")}, {}};
  // A section that is present but empty differs from an absent one: it is written with all its
  // empty lists.
  full.postings = records_sync::PostingsWireSection{{}, {}, {}};
  full.provenance = records_sync::ProvenanceWireSection{{Json::parse(R"({"relative_path":"a","set_by":null})")}};
  const std::string text = records_sync::write_payload(full);
  EXPECT_EQ(text, R"({"facts":{"rows":[{"id":"f1","fields":{"n":1.0,"m":2}}],"tombstones":[]},)"
                  R"("postings":{"postings":[],"documents":[],"tombstones":[]},)"
                  R"("provenance":{"rows":[{"relative_path":"a","set_by":null}]}})");
  auto back = records_sync::read_payload(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // 1.0 has to remain a floating-point value and 2 an integer. If the reader folded 1.0 into 1,
  // the text written below would no longer equal the text received.
  EXPECT_TRUE(back->facts->rows[0]["fields"]["n"].is_number_float());
  EXPECT_TRUE(back->facts->rows[0]["fields"]["m"].is_number_unsigned());
  EXPECT_EQ(records_sync::write_payload(*back), text);
}

// Here all three lists are required, even when empty. The first one missing in the order tasks,
// tombstones, outcomes is reported, at the closing brace: column 2 for {}.
TEST(WireRecords, TaskPayloadNeedsAllThreeLists) {
  auto empty = task_sync::read_payload("{}");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "missing field `tasks` at line 1 column 2");
  auto missing = task_sync::read_payload(R"({"tasks":[],"tombstones":[]})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `outcomes` at line 1 column 28");
  auto ok = task_sync::read_payload(R"({"outcomes":[{"id":"o"}],"tombstones":[],"tasks":[{"id":"t"}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->tasks.size(), 1u);
  // The lists arrived as outcomes, tombstones, tasks and leave in the fixed order of the writer.
  EXPECT_EQ(task_sync::write_payload(*ok), R"({"tasks":[{"id":"t"}],"tombstones":[],"outcomes":[{"id":"o"}]})");
}

TEST(WireRecords, NestingAndTextRules) {
  // 127 containers inside one another are read; the 128th is refused.
  const auto nested = [](int depth) {
    // The outer object is one level, so depth - 1 arrays are put inside it: nested(127) holds 126
    // brackets of each kind.
    return R"({"tasks":[],"tombstones":[],"outcomes":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(task_sync::read_payload(nested(127)).has_value());
  auto deep = task_sync::read_payload(nested(128));
  ASSERT_FALSE(deep.has_value());
  // The text before the first nested bracket is 39 bytes long. The object is container 1, so
  // container 128 is the 127th bracket, at column 39 + 127 = 166; reading stops on that bracket.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 166");

  // These bodies also lack tombstones and outcomes, yet the fault in the text is what gets
  // reported. The column is that of the offending byte, for example the q of \q at 13 or the
  // second digit of 01 at 12.
  const std::vector<Refusal> cases = {
      {"unterminated", R"({"tasks":[)", "EOF while parsing a value at line 1 column 10"},
      {"bad escape", R"({"tasks":["\q"]})", "invalid escape at line 1 column 13"},
      {"control character", "{\"tasks\":[\"a\tb\"]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"lone surrogate", R"({"tasks":["\udc00"]})", "lone leading surrogate in hex escape at line 1 column 17"},
      {"invalid UTF-8", "{\"tasks\":[\"\xff\"]}", "invalid unicode code point at line 1 column 12"},
      {"leading zero", R"({"tasks":[01]})", "invalid number at line 1 column 12"},
      {"key not a string", R"({tasks:[]})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto read = task_sync::read_payload(c.body);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  auto escaped = task_sync::read_payload(R"({"tasks":["\u00fc\ud83d\ude00\n"],"tombstones":[],"outcomes":[]})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error();
  EXPECT_EQ(escaped->tasks[0], Json("ü😀\n"));
}

// Zero counts and empty lists are written out rather than left out. Comparing the whole text also
// fixes the names and the order of the keys, so adding or moving a field shows up here.
TEST(WireRecords, ResultRecordsOfAnEmptyRunHaveEveryKey) {
  EXPECT_EQ(util::dump_json(util::Json(SyncStats{})),
            R"({"downloaded":[],"deleted":[],"unchanged":0,"conflicts":[],"conflict_backups":[],"failed":[]})");
  EXPECT_EQ(util::dump_json(util::Json(TaskSyncStats{})),
            R"({"tasks_inserted":[],"tasks_updated":[],"tasks_deleted":[],"conflicts":[],"conflict_backups":[],)"
            R"("outcomes_inserted":0,"skipped_untitled":0,"folded_duplicate_occurrences":0})");
  RecordsSyncStats records;
  // One conflict is added because an empty list would not show the keys of a conflict record; its
  // values fill kind, id, differing, winner and applied in that order.
  records.conflict_details.push_back({"fact", "f1", {"statement"}, "peer", true});
  EXPECT_EQ(util::dump_json(util::Json(records)),
            R"({"facts_inserted":0,"facts_updated":0,"facts_deleted":0,"facts_status_changed":0,"fact_conflicts":0,)"
            R"("disputes_created":0,"postings_inserted":0,"postings_updated":0,"postings_deleted":0,)"
            R"("posting_conflicts":0,"provenance_updated":0,"conflict_details":[{"kind":"fact","id":"f1",)"
            R"("differing":["statement"],"winner":"peer","applied":true}]})");
}

}  // namespace
