/*
 * Checks that CSV, XLSX, ODS and XLS files come out in one shape, a SheetTable of sheet name,
 * headers and rows of JSON values, and that such tables turn into text and chunks. The file tests
 * write a small file to a temporary directory, or take a fixture, run an extractor and compare the
 * tables or the error. The header rules need no file: a SheetRange is filled with cells and handed
 * to build_sheet_table. Failures come back as values whose message prefix tells which stage
 * refused the file.
 */
#include "ingestion/formats/spreadsheet_extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/zip_writer.hpp"
#include "support/test_support.hpp"

namespace ingestion {
namespace {

using test_support::TempDir;
using test_support::write_all;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Row = std::vector<util::Json>;

TEST(CsvExtract, QuotesLineBreaksAndRaggedRecords) {
  TempDir dir;
  // The three leading bytes are a UTF-8 byte order mark, which must not stick to the first header
  // "id". Records end in \r\n, \n and a lone \r, and a line break inside quotes ends none.
  write_all(dir / "t.csv",
            "\xEF\xBB\xBFid,,name,zip\r\n"
            "7,x,\"Ann, \"\"the\"\" first\",0123\n"
            "\n"
            ",,,\n"
            "8,y,\"two\nlines\",  42  ,extra\r"
            "9\n");
  auto tables = ingestion::extract_csv(dir / "t.csv");
  ASSERT_TRUE(tables) << to_string(tables.error());
  ASSERT_EQ(tables->size(), 1u);
  const SheetTable& t = tables->front();
  EXPECT_EQ(t.sheet_name, "Sheet1");
  EXPECT_EQ(t.headers, (std::vector<std::string>{"id", "Column_2", "name", "zip"}));
  // Five records follow the header, yet the blank line and the one of bare commas give no row, so
  // three remain.
  ASSERT_EQ(t.rows.size(), 3u);
  // A leading zero keeps "0123" as text, since a number would lose it; "  42  " in the next row is
  // trimmed and becomes the number 42.
  EXPECT_EQ(t.rows[0], (Row{7, "x", "Ann, \"the\" first", "0123"}));
  EXPECT_EQ(t.rows[1], (Row{8, "y", "two\nlines", 42}));  // the fifth field is dropped
  // A short record is padded with nulls to the width of the headers, so a cell can be looked up by
  // its column's position.
  EXPECT_EQ(t.rows[2], (Row{9, nullptr, nullptr, nullptr}));
  // A null prints as nothing between its separators, and a line break inside a cell is kept, so
  // the row of 8 takes two lines of text.
  EXPECT_EQ(format_sheet_text(*tables),
            "\nSheet: Sheet1\nid | Column_2 | name | zip\n7 | x | Ann, \"the\" first | 0123\n8 | y | two\nlines | 42\n"
            "9 |  |  | \n");
}

TEST(CsvExtract, EmptyFilesAndRowCap) {
  TempDir dir;
  write_all(dir / "empty.csv", "");
  write_all(dir / "header.csv", "a,b\n\n , \n");
  // A file without data is a success with an empty list, not an error. In header.csv neither the
  // blank line nor " , " counts as data, because a field of spaces is blank.
  EXPECT_EQ(ingestion::extract_csv(dir / "empty.csv"), std::vector<SheetTable>{});
  EXPECT_EQ(ingestion::extract_csv(dir / "header.csv"), std::vector<SheetTable>{});

  write_all(dir / "three.csv", "n\n1\n2\n3\n");
  write_all(dir / "four.csv", "n\n1\n2\n3\n4\n");
  // The cap equals the number of rows here, which must stay silent: the warning is due only when a
  // fourth row exists, not when the third is reached.
  testing::internal::CaptureStderr();
  auto three = ingestion::extract_csv(dir / "three.csv", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->front().rows.size(), 3u);

  testing::internal::CaptureStderr();
  auto four = extract_csv(dir / "four.csv", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Velmorant] Warning: CSV " + (dir / "four.csv").string() +
                " has more than 3 data rows — indexing only the first 3 rows\n");
  // Meeting the row cap is no failure: the first three rows are returned, and the loss is told on
  // stderr alone.
  ASSERT_TRUE(four);
  EXPECT_EQ(four->front().rows.back(), (Row{3}));
}

TEST(CsvExtract, Failures) {
  TempDir dir;
  write_all(dir / "bad.csv", "a,b\n1,2\n3,4\n5,6\n7,\xff\n");
  auto bad = ingestion::extract_csv(dir / "bad.csv");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, StartsWith("Failed to parse CSV row: "));
  EXPECT_THAT(bad.error().message, HasSubstr("line 5"));

  // The same kind of damage in the first line is reported under a prefix of its own, so the
  // message tells headers from rows.
  write_all(dir / "badhead.csv", "a,\xfe\n1,2\n");
  auto head = extract_csv(dir / "badhead.csv");
  ASSERT_FALSE(head);
  EXPECT_THAT(head.error().message, StartsWith("Failed to read CSV headers: "));

  auto missing = extract_csv(dir / "none.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to open CSV: No such file or directory");
}

// Builds a range from a grid of strings, with row and column taken from the position, counted from
// 0. Empty strings are not set at all, which makes them missing cells as in a sparse sheet, while
// " " is set as a cell holding a space. Grid rows may differ in length.
SheetRange range_of(const std::vector<std::vector<std::string>>& grid) {
  SheetRange range;
  for (std::uint32_t r = 0; r < grid.size(); ++r)
    for (std::uint32_t c = 0; c < grid[r].size(); ++c)
      if (!grid[r][c].empty()) range.set(r, c, SheetCell::of_text(grid[r][c]));
  return range;
}

TEST(SheetTable, HeaderDetection) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> grid;
    std::vector<std::string> headers;
    std::size_t rows;
  };
  // The header is the first row with at least 60 % of the used width filled, or else the first
  // used row. In the first case "Report" fills 1 of 5 columns (20 %) and the next row 5 of 5, so
  // the title is passed over. In the fourth no row gets beyond 2 of 4 (50 %), so the first one
  // names the columns. A blank name takes its column's position (Column_3), whereas a repeated one
  // takes a count: the third "Amount" stands in column 4 but becomes Amount_3.
  const std::vector<Case> cases = {
      {"title row above the column names",
       {{"Report"}, {"a", "b", "c", "d", "e"}, {"1", "2", "3", "4", "5"}},
       {"a", "b", "c", "d", "e"},
       1},
      {"single-cell rows: the first used row names the columns",
       {{"", ""}, {"x", "", "", ""}, {"", "y", "", ""}, {"", "", "", "z"}},
       {"x", "Column_2", "Column_3", "Column_4"},
       2},
      {"3 of 5 filled is 60 %", {{"t"}, {"a", "", "c", "", "e"}, {"1"}}, {"a", "Column_2", "c", "Column_4", "e"}, 1},
      {"2 of 4 filled is not enough",
       {{"a", "", "c", ""}, {"1", "", "", ""}, {"2", "", "", "4"}},
       {"a", "Column_2", "c", "Column_4"},
       2},
      {"repeated and blank names",
       {{"Amount", "Amount", " ", "Amount"}, {"1", "2", "3", "4"}},
       {"Amount", "Amount_2", "Column_3", "Amount_3"},
       1},
  };
  for (const auto& c : cases) {
    auto table = build_sheet_table("S", range_of(c.grid));
    ASSERT_TRUE(table) << c.what;
    EXPECT_EQ(table->headers, c.headers) << c.what;
    EXPECT_EQ(table->rows.size(), c.rows) << c.what;
  }
  EXPECT_FALSE(build_sheet_table("S", range_of({{"a", "b"}})));  // header, no data
  EXPECT_FALSE(build_sheet_table("S", SheetRange{}));
}

// Two rows a million apart must give a table of one data row: the empty rows between them are
// neither stored nor returned.
TEST(SheetTable, SparseFarCellsCostNothing) {
  SheetRange range;
  range.set(0, 0, SheetCell::of_text("k"));
  range.set(0, 1, SheetCell::of_text("v"));
  range.set(1'000'000, 1, SheetCell::of_int(5));
  // Rows count from 0, so kMaxRows itself is the first index out of range. Were this cell kept,
  // the table would end with a second row {1, null}.
  range.set(SheetRange::kMaxRows, 0, SheetCell::of_int(1));  // beyond any sheet: dropped
  auto table = build_sheet_table("S", range);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rows, (std::vector<Row>{{nullptr, 5}}));
}

TEST(SheetTable, ChunksOfTenRowsWithTheirHeader) {
  SheetTable big{"Big", {"n", "x"}, {}};
  // Even rows hold a null and odd ones 2.5, so the chunk texts show both an empty and a filled
  // last cell.
  for (int i = 0; i < 25; ++i) big.rows.push_back({i, i % 2 ? util::Json(2.5) : util::Json(nullptr)});
  SheetTable small{"Small", {"f"}, {{42.0}, {true}, {"text"}}};
  const auto chunks = sheet_table_chunks({big, small});
  // 25 rows make chunks of 10, 10 and 5, and the small sheet gets its own: a chunk never mixes
  // sheets, even when the last one has room left.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_THAT(chunks[0], StartsWith("Sheet: Big\nn | x\n0 | \n1 | 2.5\n"));
  // Two heading lines, the sheet name and the column names, plus ten rows make twelve line ends.
  EXPECT_EQ(std::count(chunks[1].begin(), chunks[1].end(), '\n'), 12);
  EXPECT_EQ(chunks[2], "Sheet: Big\nn | x\n20 | \n21 | 2.5\n22 | \n23 | 2.5\n24 | \n");
  // A floating-point 42.0 keeps its fraction in the text, unlike the integers above.
  EXPECT_EQ(chunks[3], "Sheet: Small\nf\n42.0\ntrue\ntext\n");
  // A table without rows gives no chunk, not one with a bare heading, whereas spreadsheet_text
  // writes its prefix even for no tables.
  EXPECT_TRUE(sheet_table_chunks({SheetTable{"E", {"a"}, {}}}).empty());
  EXPECT_EQ(spreadsheet_text({}), "Spreadsheet content: ");
}

// Links the sheet ids of the test workbooks to their parts. The first target is relative to xl/,
// the second starts at the root of the package, and both forms must resolve. rId9 leads to the
// styles and is used by no sheet.
constexpr const char* kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="/xl/worksheets/other.xml"/>)"
    R"(<Relationship Id="rId9" Target="styles.xml"/></Relationships>)";

// Parts of a workbook with two sheets. A cell with t="s" holds an index into the shared strings,
// counted from 0: 0 is "Name", 1 is "Start" joined from two runs without its phonetic "x", 2 is
// "Ann", 3 is "Name" again. A cell's s is an index into cellXfs, so s="1" leads to format 164, a
// date pattern, and s="2" to a plain number format. In "People" column A and rows 1 and 4 are left
// out, as is cell C5.
std::vector<test_zip::Entry> xlsx_entries() {
  return {
      {"xl/workbook.xml",
       R"(<workbook xmlns="main" xmlns:r="rel"><sheets><sheet name="People" sheetId="1" r:id="rId1"/>)"
       R"(<sheet name="Totals" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", kRels},
      {"xl/sharedStrings.xml",
       R"(<sst xmlns="main"><si><t>Name</t></si><si><r><t>Sta</t></r><r><t>rt</t></r><rPh><t>x</t></rPh></si>)"
       R"(<si><t>Ann</t></si><si><t>Name</t></si></sst>)"},
      {"xl/styles.xml",
       R"(<styleSheet xmlns="main"><numFmts><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/></numFmts>)"
       R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="2"/></cellXfs></styleSheet>)"},
      {"xl/worksheets/sheet1.xml",
       R"(<worksheet xmlns="main"><sheetData>)"
       R"(<row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2" t="s"><v>1</v></c><c r="D2" t="s"><v>3</v></c><c r="E2" t="inlineStr"><is><t>Ok</t></is></c></row>)"
       R"(<row r="3"><c r="B3" t="s"><v>2</v></c><c r="C3" s="1"><v>45352</v></c><c r="D3"><v>3</v></c><c r="E3" t="b"><v>1</v></c></row>)"
       R"(<row r="5"><c r="B5" t="str"><v>calc</v></c><c r="D5" s="2"><v>2.5</v></c><c r="E5" t="e"><v>#DIV/0!</v></c></row>)"
       R"(</sheetData></worksheet>)"},
      {"xl/worksheets/other.xml",
       R"(<worksheet xmlns="main"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>k</t></is></c>)"
       R"(<c r="B1" t="inlineStr"><is><t>v</t></is></c></row><row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>-7.25</v></c></row>)"
       R"(</sheetData></worksheet>)"},
  };
}

TEST(WorkbookExtract, XlsxSheetsWithSparseCells) {
  TempDir dir;
  test_zip::write(dir / "book.xlsx", xlsx_entries());
  auto tables = ingestion::extract_xlsx(dir / "book.xlsx");
  ASSERT_TRUE(tables) << to_string(tables.error());
  ASSERT_EQ(tables->size(), 2u);
  const SheetTable& people = (*tables)[0];
  EXPECT_EQ(people.sheet_name, "People");
  EXPECT_EQ(people.headers, (std::vector<std::string>{"Name", "Start", "Name_2", "Ok"}));
  // The table starts at B2, the first used cell, and the missing row 4 adds no row. Day number
  // 45352 becomes 2024-03-01 through its date style, while D3, without a style, stays the number
  // 3. The missing C5 is a null, and an error cell keeps its text.
  EXPECT_EQ(people.rows, (std::vector<Row>{{"Ann", "2024-03-01", 3, true}, {"calc", nullptr, 2.5, "#DIV/0!"}}));
  EXPECT_EQ((*tables)[1], (SheetTable{"Totals", {"k", "v"}, {{1, -7.25}}}));
  EXPECT_EQ(spreadsheet_text(*tables),
            "Spreadsheet content: \nSheet: People\nName | Start | Name_2 | Ok\nAnn | 2024-03-01 | 3 | true\n"
            "calc |  | 2.5 | #DIV/0!\n\nSheet: Totals\nk | v\n1 | -7.25\n");
}

TEST(WorkbookExtract, XlsxRefusals) {
  TempDir dir;
  auto entries = xlsx_entries();
  // The entry holds one byte but declares 209715201, one more than the 209715200 allowed. No sheet
  // refers to it, and still the whole workbook is refused.
  entries.push_back({"xl/media/huge.bin", "x", test_zip::Method::Deflate, 209715201});
  test_zip::write(dir / "bomb.xlsx", entries);
  auto bomb = ingestion::extract_xlsx(dir / "bomb.xlsx");
  ASSERT_FALSE(bomb);
  EXPECT_THAT(bomb.error().message, StartsWith("Zip entry 'xl/media/huge.bin' declares a decompressed size"));

  // This is a sound zip, so it gets past the container checks and fails where the workbook part is
  // looked for. The refusal comes from the file's own content and is therefore marked as
  // remembered.
  test_zip::write(dir / "noworkbook.xlsx", {{"xl/other.xml", "<x/>"}});
  auto broken = extract_xlsx(dir / "noworkbook.xlsx");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, StartsWith("XLSX sheet reader failed to parse workbook: "));
  EXPECT_TRUE(broken.error().remembered);
}

TEST(WorkbookExtract, SharedStringsThatFanOutPastTheCapFailTheWorkbook) {
  TempDir dir;
  // One shared string of 1 MB, used by 80 cells: a tiny file, 80 MB of table.
  std::string sheet = R"(<worksheet xmlns="main"><sheetData>)";
  for (int row = 1; row <= 80; ++row)
    sheet += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\" t=\"s\"><v>0</v></c></row>";
  sheet += "</sheetData></worksheet>";
  // The parts together inflate to little more than 1 MB, far below the limit of 67108864 bytes.
  // The limit is passed only because text counts again for each cell that uses it: 80 × 1,000,000
  // = 80,000,000.
  test_zip::write(dir / "fan.xlsx",
                  {{"xl/workbook.xml", R"(<workbook xmlns="main" xmlns:r="rel"><sheets>)"
                                       R"(<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
                   {"xl/_rels/workbook.xml.rels", kRels},
                   {"xl/sharedStrings.xml", "<sst xmlns=\"main\"><si><t>" + std::string(1'000'000, 's') + "</t></si></sst>"},
                   {"xl/worksheets/sheet1.xml", sheet}});
  // Makes sure the fixture really is small, so that a check of the file's size alone could not
  // explain the refusal.
  ASSERT_LT(std::filesystem::file_size(dir / "fan.xlsx"), 100'000u);
  auto tables = ingestion::extract_xlsx(dir / "fan.xlsx");
  ASSERT_FALSE(tables.has_value());
  EXPECT_TRUE(tables.error().remembered);
  EXPECT_THAT(tables.error().message, StartsWith("its content expands past the 67108864 byte extraction limit"));
}

TEST(CsvExtract, AnEndlessRecordFailsAtTheCapInsteadOfFillingMemory) {
  TempDir dir;
  // A sparse file: 200 MB of NUL bytes without a line end, no disk used.
  const auto path = dir / "sparse.csv";
  test_support::write_all(path, "a,b\n");
  // The bytes added read as zeros and hold no line end, so the second record never finishes. A cap
  // on rows cannot stop it; the size of the unfinished record has to be bounded.
  std::filesystem::resize_file(path, 200'000'000);
  auto tables = ingestion::extract_csv(path);
  ASSERT_FALSE(tables.has_value());
  EXPECT_TRUE(tables.error().remembered);
}

// "Trips" has a row repeated twice, then 1,048,000 empty rows of 1,024 columns, over a billion
// cells if written out, and a last row behind them that must still be found. Its date is given by
// an attribute alone, and text:s with a count of 2 stands for two spaces. "Flags" repeats a filled
// cell, which makes its data row one column wider than its header.
constexpr const char* kOdsContent =
    R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)"
    R"(<table:table table:name="Trips"><table:table-row><table:table-cell office:value-type="string"><text:p>City</text:p></table:table-cell>)"
    R"(<table:table-cell office:value-type="string"><text:p>Km</text:p></table:table-cell><table:table-cell table:number-columns-repeated="16382"/></table:table-row>)"
    R"(<table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="string"><text:p>Lisbon<text:s text:c="2"/>Old</text:p></table:table-cell>)"
    R"(<table:table-cell office:value-type="float" office:value="12"/></table:table-row>)"
    R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
    R"(<table:table-row><table:table-cell office:value-type="date" office:date-value="2024-05-01"/>)"
    R"(<table:table-cell office:value-type="float" office:value="0.5"/></table:table-row></table:table>)"
    R"(<table:table table:name="Flags"><table:table-row><table:table-cell office:value-type="string"><text:p>on</text:p></table:table-cell>)"
    R"(<table:table-cell office:value-type="string"><text:p>note</text:p></table:table-cell></table:table-row><table:table-row>)"
    R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/><table:table-cell table:number-columns-repeated="2" office:value-type="string"><text:p>x</text:p></table:table-cell>)"
    R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";

TEST(WorkbookExtract, OdsRepeatsAndTypes) {
  TempDir dir;
  // The OpenDocument format puts the mimetype entry first and uncompressed, so the fixture does
  // too.
  test_zip::write(dir / "trips.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet",
                                       test_zip::Method::Store},
                                      {"content.xml", kOdsContent}});
  auto tables = ingestion::extract_ods(dir / "trips.ods");
  ASSERT_TRUE(tables) << to_string(tables.error());
  ASSERT_EQ(tables->size(), 2u);
  // Repeated empty rows and columns move the position without filling memory.
  EXPECT_EQ((*tables)[0], (SheetTable{"Trips",
                                      {"City", "Km"},
                                      {{"Lisbon  Old", 12}, {"Lisbon  Old", 12}, {"2024-05-01", 0.5}}}));
  // The repeated "x" widens the sheet to three columns. The first row fills 2 of 3, about 67 %, so
  // it is still the header, and the unnamed third column becomes Column_3.
  EXPECT_EQ((*tables)[1], (SheetTable{"Flags", {"on", "note", "Column_3"}, {{true, "x", "x"}}}));

  test_support::write_all(dir / "plain.ods", "not a zip");
  auto broken = extract_ods(dir / "plain.ods");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, StartsWith("Invalid zip archive: "));
}

TEST(WorkbookExtract, XlsThroughFreeXl) {
  // The XLS sample is a binary file kept in the source tree, so this test needs that tree at the
  // path compiled in.
  const std::filesystem::path fixture = std::filesystem::path(VELMORANT_SOURCE_DIR) / "tests/fixtures/formats/budget.xls";
  auto tables = ingestion::extract_xls(fixture);
  ASSERT_TRUE(tables) << to_string(tables.error());
  ASSERT_EQ(tables->size(), 1u);  // the header-only sheet gives no table
  const SheetTable& t = tables->front();
  EXPECT_EQ(t.sheet_name, "Budget");
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Item", "Amount", "Amount_2", "Due"}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0][0], "Rent");
  EXPECT_EQ(t.rows[0][1], 1200);
  EXPECT_EQ(t.rows[0][2], 2.5);
  EXPECT_EQ(t.rows[0][3], "2024-03-01");
  EXPECT_EQ(t.rows[1][0], "Café");
  EXPECT_EQ(t.rows[1][1], 42);

  TempDir dir;
  // The .xls ending does not help: the bytes decide, and the refusal is remembered like the other
  // failures of content.
  test_support::write_all(dir / "fake.xls", "plain text, not a workbook");
  auto broken = extract_xls(dir / "fake.xls");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, StartsWith("FreeXL failed to parse XLS workbook: "));
  EXPECT_TRUE(broken.error().remembered);
}

}  // namespace
}  // namespace ingestion
