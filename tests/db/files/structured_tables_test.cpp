// Stored tables and their query language.
// Queries below name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/files/structured_tables.hpp"
#include "db/files/table_query.hpp"
#include "db/files/table_rows.hpp"
#include "support/index_fixture.hpp"

namespace {

using test_support::IndexTest;
using util::Json;

// The number form drops a dollar sign, commas and outer blanks, while the text form keeps them. A
// comma is a thousands mark and not a decimal one, so "12,5" reads as 125. Units, hex and booleans
// give no number.
TEST(TableRows, CellsAsNumbersAndTexts) {
  struct Case {
    Json cell;
    std::optional<double> number;
    const char* text;
  };
  const Case cases[] = {
      {Json("$1,234.50"), 1234.5, "$1,234.50"}, {Json("12,5"), 125, "12,5"},  {Json(" 7 "), 7, " 7 "},
      {Json("1e3"), 1000, "1e3"},               {Json("12 kg"), std::nullopt, "12 kg"},
      {Json("-.5"), -0.5, "-.5"},               {Json("."), std::nullopt, "."},   {Json("1e"), std::nullopt, "1e"},
      {Json("0x10"), std::nullopt, "0x10"},     {Json("-Infinity"), -INFINITY, "-Infinity"},
      {Json(12), 12, "12"},                     {Json(12.0), 12, "12.0"},         {Json(1e21), 1e21, "1e21"},
      {Json(nullptr), std::nullopt, ""},        {Json(true), std::nullopt, "true"},
      {Json::array({1, "a"}), std::nullopt, "[1,\"a\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::cell_as_number(c.cell), c.number) << c.cell.dump();
    EXPECT_EQ(db::cell_as_text(c.cell), c.text) << c.cell.dump();
  }
  // NaN is not equal to itself, so it can't stand in the table above and needs a check of its own.
  EXPECT_TRUE(std::isnan(*db::cell_as_number(Json("NaN"))));
}

// eq compares as numbers when both sides read as numbers and otherwise as text without regard to
// ASCII case. The ordering operators have no text fallback: "n/a" gt "1,000" is false although it
// would hold as text.
TEST(TableRows, EveryOperator) {
  const std::vector<std::string> headers = {"Amount", "Status", "Name"};
  struct Case {
    Json cell;
    const char* op;
    Json value;
    bool kept;
  };
  // Some rows are easy to misread. "ÄPF" is found in "Äpfel" because just the P and F need
  // folding, while eq fails on Ä against ä. "NaN" fails eq even against the same text, since both
  // sides are taken as numbers. Operator names are matched exactly, and an unknown one such as
  // "EQ" drops the row without an error. 0.1 + 0.2 equals 0.3 but 1e-15 does not equal 0, which
  // fits a tolerance that scales with the values.
  const Case cases[] = {
      {3.0, "eq", "3", true},           {"N/A", "eq", 3, false},          {"Paid", "eq", "PAID", true},
      {"Äpfel", "eq", "äpfel", false},  {"Äpfel", "contains", "ÄPF", true}, {nullptr, "eq", nullptr, true},
      {"", "eq", nullptr, true},        {"TRUE", "eq", true, true},        {1500, "gt", "1,000", true},
      {"n/a", "gt", "1,000", false},    {5, "gte", 5, true},               {5, "lt", 5, false},
      {5, "lte", "5.0", true},          {"NaN", "eq", "NaN", false},       {"NaN", "neq", 1, true},
      {"NaN", "lt", 1, false},          {1, "neq", 2, true},               {"abc", "contains", "", true},
      {3, "EQ", 3, false},              {3, "equals", 3, false},           {0.1 + 0.2, "eq", 0.3, true},       {1e-15, "eq", 0, false},
  };
  for (const auto& c : cases) {
    const db::TableRow row = {c.cell, "x", "y"};
    // The filter says "amount" and the header "Amount": column names match without regard to case.
    const auto verdict = db::table_row_matches(headers, row, {{"amount", c.op, c.value}});
    EXPECT_EQ(std::holds_alternative<db::RowKept>(verdict), c.kept) << c.cell.dump() << " " << c.op << " " << c.value.dump();
  }
  // The first failing filter ends the test before a missing column is reported.
  const db::TableRow row = {1, "x", "y"};
  EXPECT_TRUE(std::holds_alternative<db::RowDropped>(
      db::table_row_matches(headers, row, {{"Amount", "gt", 5}, {"Missing", "eq", 1}})));
  // Here 1 lt 5 holds, so the test goes on to the second filter and reports its unknown column,
  // spelled as in the filter.
  const auto missing = db::table_row_matches(headers, row, {{"Amount", "lt", 5}, {"Missing", "eq", 1}});
  ASSERT_TRUE(std::holds_alternative<db::MissingColumn>(missing));
  EXPECT_EQ(std::get<db::MissingColumn>(missing).name, "Missing");
  // A short row reads as null.
  EXPECT_TRUE(std::holds_alternative<db::RowKept>(db::table_row_matches(headers, {1}, {{"Name", "eq", nullptr}})));
}

// Texts let cells of mixed types be compared in one list. Each row must have the column, as the
// index is not checked.
std::vector<std::string> column_texts(const std::vector<db::TableRow>& rows, std::size_t col = 0) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(db::cell_as_text(r[col]));
  return out;
}

// Ascending order puts null first, then numbers by value (9 before 10, which text order would
// reverse), then words.
TEST(TableRows, SortingIsStableAndSafeOnMixedAndNanColumns) {
  std::vector<db::TableRow> rows = {{10}, {"apple"}, {nullptr}, {9}};
  db::sort_table_rows(rows, 0, true);
  EXPECT_EQ(column_texts(rows), (std::vector<std::string>{"", "9", "10", "apple"}));

  std::vector<db::TableRow> ties = {{1, "a"}, {2, "b"}, {1, "c"}, {2, "d"}};
  // Equal keys keep their input order in a descending sort too: b, d, a, c. Reversing an ascending
  // result would give d, b, c, a.
  db::sort_table_rows(ties, 0, false);
  EXPECT_EQ(column_texts(ties, 1), (std::vector<std::string>{"b", "d", "a", "c"}));

  // Numbers, number-like texts, texts and NaNs: no consistent order exists;
  // the sort must still end with every row, each once, the same way every time.
  std::vector<db::TableRow> mixed;
  const Json kinds[] = {10, 9, "5x", "NaN", std::numeric_limits<double>::quiet_NaN(), "apple", nullptr, "1,000", 2.5, "-3"};
  // 7 and 10 share no factor, so ten steps in a row visit all ten kinds and each kind appears 20
  // times. The second cell is a serial number that identifies the row after sorting.
  for (int i = 0; i < 200; ++i) mixed.push_back({kinds[(i * 7) % 10], i});
  auto again = mixed;
  db::sort_table_rows(mixed, 0, true);
  db::sort_table_rows(again, 0, true);
  ASSERT_EQ(mixed.size(), 200u);
  // 200 rows carrying 200 different serial numbers means that none was lost or doubled.
  std::vector<bool> seen(200, false);
  for (const auto& r : mixed) seen[r[1].get<int>()] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 200);
  // Compared as text because a NaN cell would make even two identical lists unequal.
  EXPECT_EQ(Json(mixed).dump(), Json(again).dump());
}

// Groups are keyed by the text of the cell, so 3 and 3.0 are separate groups, and they come out in
// text order. The count covers every row of a group: b has 3 although one of its amounts is NaN,
// which min passes over to reach 2.0.
TEST(TableRows, Aggregates) {
  const std::vector<std::string> headers = {"Team", "Amount"};
  const std::vector<db::TableRow> rows = {{3, 5}, {3.0, "x"}, {"b", "NaN"}, {"b", 4}, {"b", 2}, {"a", "text"}};
  // Turns a result or an error into one string, so both can be checked the same way.
  auto run = [&](const char* op, std::optional<std::string> column, std::optional<std::string> group) {
    auto r = db::aggregate_table_rows(headers, rows, op, column, group);
    return r ? util::dump_json(Json(*r)) : r.error();
  };
  EXPECT_EQ(run("min", "amount", "TEAM"),
            R"([{"group":"3","value":5.0,"count":1},{"group":"3.0","value":null,"count":1},)"
            R"({"group":"a","value":null,"count":1},{"group":"b","value":2.0,"count":3}])");
  EXPECT_EQ(run("sum", "Amount", "Team").substr(0, 40), R"([{"group":"3","value":5.0,"count":1},{"g)");
  // A group without any number sums to 0.0, but its average, like its minimum, is null.
  EXPECT_NE(run("sum", "Amount", "Team").find(R"({"group":"a","value":0.0,"count":1})"), std::string::npos);
  EXPECT_NE(run("avg", "Amount", "Team").find(R"({"group":"a","value":null,"count":1})"), std::string::npos);
  EXPECT_EQ(run("count", std::nullopt, std::nullopt), R"([{"group":null,"value":6.0,"count":6}])");
  // An unknown operation is no error and gives a null value. The missing column is noticed first,
  // as the next check shows.
  EXPECT_EQ(run("median", "Amount", std::nullopt), R"([{"group":null,"value":null,"count":6}])");
  EXPECT_EQ(run("median", std::nullopt, std::nullopt), "'column' is required for sum/avg/min/max");
  EXPECT_EQ(run("sum", "Cost", std::nullopt), "Unknown column 'Cost'. Available columns: Team, Amount");
  EXPECT_EQ(run("count", std::nullopt, "Region"), "Unknown column 'Region'. Available columns: Team, Amount");
  // No rows is a valid input as long as the columns exist.
  EXPECT_TRUE(db::aggregate_table_rows(headers, {}, "sum", "Amount", "Team").has_value());
}

class TableStoreTest : public IndexTest {
 protected:
  db::StructuredTable table(std::string name, std::vector<std::string> headers, std::vector<db::TableRow> rows) {
    return {std::move(name), std::move(headers), std::move(rows)};
  }
  // For calls that should succeed; a database error fails the test here. Statuses such as
  // not_found are part of a successful result and reach the caller.
  Json query(db::TableQuery q) {
    auto r = db::query_structured_table(db_path_, q);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
    return r ? *r : Json();
  }
};

TEST_F(TableStoreTest, StoringReplacesAFilesTablesAllOrNothing) {
  const std::string book = "/vault/./Book.xlsx";
  // The path is stored in normal form, without the "./". Sheet names that differ by case, Data and
  // data, can stand side by side, and a table without headers or rows is stored too.
  ASSERT_TRUE(db::store_structured_tables(db_path_, book,
                                          {table("Data", {"A"}, {{12.0}, {12}, {"12"}}), table("Summary", {}, {}),
                                           table("data", {"B"}, {})})
                  .has_value());
  // 12.0, 12 and "12" must come back as three different cells, so the stored text has to keep
  // number type and quotes.
  EXPECT_EQ(scalar("SELECT rows || ' ' || row_count || ' ' || length(id) FROM structured_tables WHERE sheet_name = 'Data' "
                   "AND source_file = '/vault/Book.xlsx'"),
            R"([[12.0],[12],["12"]] 3 36)");
  EXPECT_EQ(scalar("SELECT rows || row_count FROM structured_tables WHERE sheet_name = 'Summary'"), "[]0");

  // A repeated sheet name fails the whole call; the stored tables stay.
  auto dup = db::store_structured_tables(db_path_, "/vault/Book.xlsx",
                                         {table("Data", {}, {}), table("New", {}, {}), table("Data", {}, {})});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, db::DbError::Kind::Query);
  // Still the first three tables: neither the removal of the old ones nor the insertion of New
  // took hold.
  EXPECT_EQ(count("SELECT COUNT(*) FROM structured_tables"), 3);

  ASSERT_TRUE(db::store_structured_tables(db_path_, "/vault/Book.xlsx", {table("Data", {"A"}, {})}).has_value());
  EXPECT_EQ(scalar("SELECT group_concat(sheet_name) FROM structured_tables"), "Data");
  // An empty list clears what the file had stored.
  ASSERT_TRUE(db::store_structured_tables(db_path_, "/vault/Book.xlsx", {}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM structured_tables"), 0);
}

TEST_F(TableStoreTest, QueryStatusesPagingColumnsSortAndAggregates) {
  // File names are looked up among the indexed chunks, so each file needs one to be found.
  // notes.pdf gets no tables and is reported as not_tabular instead of not_found.
  add_chunk("c1", "x", "/vault/budget.xlsx");
  add_chunk("c2", "x", "/vault/people.csv");
  add_chunk("c3", "x", "/vault/notes.pdf");
  ASSERT_TRUE(db::store_structured_tables(
                  db_path_, "/vault/budget.xlsx",
                  {table("Budget", {"Item", "Amount", "Amount"}, {{"rent", 1000, 1}, {"food", "$250", 2}, {"misc", "n/a"}}),
                   table("Actuals", {"Item"}, {})})
                  .has_value());
  ASSERT_TRUE(db::store_structured_tables(db_path_, "/vault/people.csv",
                                          {table("Sheet1", {"Name", "Age"}, {{"ann", 30}, {"bob", 25}, {"cy", 41}})})
                  .has_value());

  EXPECT_EQ(util::dump_json(query({.file_name = "nothing.csv"})), R"({"status":"not_found","filename":"nothing.csv"})");
  const auto pdf = query({.file_name = "notes.pdf"});
  EXPECT_EQ(pdf["status"], "not_tabular");
  EXPECT_EQ(pdf["resolved_source_file"], "/vault/notes.pdf");
  EXPECT_EQ(pdf["hint"], db::kNotTabularHint);
  // Two sheets and none chosen: the answer lists them by name, not in the order they were stored.
  EXPECT_EQ(util::dump_json(query({.file_name = "budget.xlsx"})),
            R"({"status":"sheet_required","filename":"budget.xlsx","resolved_source_file":"/vault/budget.xlsx",)"
            R"("available_sheets":["Actuals","Budget"]})");
  EXPECT_EQ(query({.file_name = "people.csv", .sheet = "Other"})["status"], "sheet_required");

  // Sorted by age downwards the rows are cy 41, ann 30, bob 25, and the limit keeps two.
  // total_matching is counted before paging and stays 3.
  const auto page = query({.file_name = "people.csv", .sheet = "sheet1", .sort = db::TableSort{"age", false},
                           .limit = 2, .offset = 0});
  EXPECT_EQ(util::dump_json(page),
            R"({"status":"ok","filename":"people.csv","resolved_source_file":"/vault/people.csv","sheet":"Sheet1",)"
            R"("available_sheets":["Sheet1"],"headers":["Name","Age"],"total_matching":3,"returned":2,"offset":0,)"
            R"("limit":2,"rows":[{"Name":"cy","Age":41},{"Name":"ann","Age":30}]})");
  const auto beyond = query({.file_name = "people.csv", .offset = 5});
  EXPECT_EQ(beyond["returned"], 0);
  EXPECT_EQ(beyond["total_matching"], 3);
  EXPECT_EQ(query({.file_name = "people.csv", .limit = 0})["returned"], 0);
  // An empty column list is not the same as an unset one: it selects no columns and leaves each
  // row an empty object.
  EXPECT_EQ(query({.file_name = "people.csv", .columns = std::vector<std::string>{}})["rows"][0], Json::object());
  // Unknown names in columns or sort are ignored, so the rows keep their stored order. In a filter
  // they are an error, as checked below.
  EXPECT_EQ(util::dump_json(query({.file_name = "people.csv", .columns = std::vector<std::string>{"age", "nope"},
                                   .sort = db::TableSort{"nope", true}})["rows"]),
            R"([{"Age":30},{"Age":25},{"Age":41}])");

  // Duplicate headers: one key in the first one's place with the last one's cell.
  const auto dup = query({.file_name = "budget.xlsx", .sheet = "Budget", .filters = {{"Amount", "gte", 250}}});
  EXPECT_EQ(util::dump_json(dup["rows"]), R"([{"Item":"rent","Amount":1},{"Item":"food","Amount":2}])");

  const auto bad_filter = query({.file_name = "people.csv", .filters = {{"Salary", "gt", 1}}});
  EXPECT_EQ(util::dump_json(bad_filter),
            R"({"status":"error","filename":"people.csv","message":"Unknown column 'Salary'. Available columns: Name, Age"})");
  // Filter columns are checked while testing rows, and this sheet has none, so the unknown name
  // goes unnoticed.
  EXPECT_EQ(query({.file_name = "budget.xlsx", .sheet = "actuals", .filters = {{"Salary", "gt", 1}}})["total_matching"], 0);

  // Ages 30 and 41 pass the filter and average 35.5. An aggregate answer carries results in place
  // of rows and paging fields.
  const auto agg = query({.file_name = "people.csv", .filters = {{"Age", "gt", 26}},
                          .aggregate = db::TableAggregate{"avg", "Age", std::nullopt}});
  EXPECT_EQ(util::dump_json(agg),
            R"({"status":"ok","filename":"people.csv","resolved_source_file":"/vault/people.csv","sheet":"Sheet1",)"
            R"("available_sheets":["Sheet1"],"total_matching":2,"aggregate":{"op":"avg","column":"Age","group_by":null},)"
            R"("results":[{"group":null,"value":35.5,"count":2}]})");
  // Unlike a filter, an aggregate checks its column even when the sheet is empty.
  EXPECT_EQ(query({.file_name = "budget.xlsx", .sheet = "Actuals",
                   .aggregate = db::TableAggregate{"sum", "Cost", std::nullopt}})["status"],
            "error");

  // A chunk alone, without stored tables, is enough to make the name ambiguous. The call below
  // bypasses query() because that helper expects success.
  add_chunk("c4", "x", "/other/people.csv");
  EXPECT_EQ(db::query_structured_table(db_path_, {.file_name = "people.csv"}).error().detail,
            "Multiple files match 'people.csv': /other/people.csv, /vault/people.csv");
}

}  // namespace
