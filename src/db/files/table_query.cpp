/*
 * Answers a question about one stored spreadsheet in stages, each of which may end it with a
 * status object: the file name is resolved to one file, its sheets are loaded and parsed from
 * JSON, one sheet is picked, and its rows are filtered and sorted. The remaining rows then go
 * either to the aggregate or to a page of chosen columns. Row logic is left to table_row_matches,
 * sort_table_rows and aggregate_table_rows.
 */
#include "db/files/table_query.hpp"

#include "db/files/file_inventory.hpp"
#include "db/core/store_support.hpp"
#include "util/text.hpp"

namespace db {

namespace {

struct LoadedTable {
  std::string sheet;
  std::vector<std::string> headers;
  std::vector<TableRow> rows;
};

// Text that is not a JSON array gives no headers, and a single entry that is not a string discards
// the whole list, so column positions never shift against the cells.
std::vector<std::string> parse_headers(const std::string& text) {
  auto parsed = util::parse_json(text);
  std::vector<std::string> headers;
  if (!parsed || !parsed->is_array()) return headers;
  for (const auto& h : *parsed) {
    if (!h.is_string()) return {};
    headers.push_back(h.get<std::string>());
  }
  return headers;
}

std::vector<TableRow> parse_rows(const std::string& text) {
  auto parsed = util::parse_json(text);
  std::vector<TableRow> rows;
  if (!parsed || !parsed->is_array()) return rows;
  for (auto& row : *parsed) {
    // As with the headers, one malformed row empties the result instead of leaving a partial
    // table.
    if (!row.is_array()) return {};
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

util::Json status_object(const char* status, const TableQuery& q) {
  util::Json out = util::Json::object();
  out["status"] = status;
  out["filename"] = q.file_name;
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

DbResult<util::Json> query_structured_table(const std::string& db_path, const TableQuery& q) {
  auto conn = VTRY(open_store(db_path));
  const auto groups = VTRY(find_source_files_like(conn, q.file_name));
  if (groups.empty()) return status_object("not_found", q);
  const auto group = VTRY(narrow_source_file_groups(groups, q.file_name));

  // The same file may be stored under several spellings of its path, so the sheets of all variants
  // in the group are read together, with one placeholder bound per variant.
  auto stmt = VTRY(conn.prepare("SELECT sheet_name, headers, rows FROM structured_tables WHERE source_file IN (" +
                                placeholders(group.variants.size()) + ") ORDER BY sheet_name ASC"));
  for (std::size_t i = 0; i < group.variants.size(); ++i) {
    VTRY_VOID(stmt.bind(static_cast<int>(i + 1), group.variants[i]));
  }
  std::vector<LoadedTable> tables;
  while (VTRY(stmt.step())) {
    tables.push_back({stmt.column_text(0), parse_headers(stmt.column_text(1)), parse_rows(stmt.column_text(2))});
  }
  if (tables.empty()) {
    auto out = status_object("not_tabular", q);
    out["resolved_source_file"] = group.path;
    out["hint"] = kNotTabularHint;
    return out;
  }
  util::Json sheets = util::Json::array();
  for (const auto& t : tables) sheets.push_back(t.sheet);

  const LoadedTable* table = nullptr;
  if (q.sheet) {
    for (const auto& t : tables) {
      // Upper and lower case ASCII letters count as equal; when two names match, the first in
      // query order wins.
      if (t.sheet.size() == q.sheet->size() && util::equals_ascii_ci(t.sheet, *q.sheet)) {
        table = &t;
        break;
      }
    }
  } else if (tables.size() == 1) {
    table = &tables.front();
  }
  // Also reached when a named sheet does not exist, even if the file has just one; the caller gets
  // the names to choose from.
  if (!table) {
    auto out = status_object("sheet_required", q);
    out["resolved_source_file"] = group.path;
    out["available_sheets"] = sheets;
    return out;
  }

  std::vector<TableRow> matching;
  for (const auto& row : table->rows) {
    const auto verdict = table_row_matches(table->headers, row, q.filters);
    if (const auto* missing = std::get_if<MissingColumn>(&verdict)) {
      auto out = status_object("error", q);
      out["message"] = "Unknown column '" + missing->name + "'. Available columns: " + joined(table->headers);
      return out;
    }
    if (std::holds_alternative<RowKept>(verdict)) matching.push_back(row);
  }
  // Sorting comes before paging, so offset and limit cut from the sorted order. An unknown sort
  // column leaves the stored order.
  if (q.sort) {
    if (auto column = find_column(table->headers, q.sort->column)) sort_table_rows(matching, *column, q.sort->ascending);
  }

  auto out = status_object("ok", q);
  out["resolved_source_file"] = group.path;
  out["sheet"] = table->sheet;
  out["available_sheets"] = sheets;
  if (q.aggregate) {
    auto result = aggregate_table_rows(table->headers, matching, q.aggregate->op, q.aggregate->column,
                                       q.aggregate->group_by);
    if (!result) {
      auto error = status_object("error", q);
      error["message"] = result.error();
      return error;
    }
    out["total_matching"] = matching.size();
    util::Json request = util::Json::object();
    request["op"] = q.aggregate->op;
    request["column"] = q.aggregate->column ? util::Json(*q.aggregate->column) : util::Json(nullptr);
    request["group_by"] = q.aggregate->group_by ? util::Json(*q.aggregate->group_by) : util::Json(nullptr);
    out["aggregate"] = std::move(request);
    out["results"] = std::move(*result);
    return out;
  }

  // One flag per header: all set when no columns are asked for, otherwise set by name. Headers A,
  // B, C with the request "c", "a" give true, false, true; names that match no header are passed
  // over.
  std::vector<bool> selected(table->headers.size(), !q.columns.has_value());
  if (q.columns) {
    for (const auto& name : *q.columns) {
      if (auto column = find_column(table->headers, name)) selected[*column] = true;
    }
  }
  util::Json rows = util::Json::array();
  // With 250 matching rows, offset 200 and limit 100, this returns 50 rows; an offset past the end
  // returns none, while total_matching still says 250.
  for (std::uint64_t i = q.offset; i < matching.size() && rows.size() < q.limit; ++i) {
    util::Json object = util::Json::object();
    for (std::size_t c = 0; c < table->headers.size(); ++c) {
      if (!selected[c]) continue;
      // A row may be shorter than the header list; its absent cells appear as null.
      object[table->headers[c]] = c < matching[i].size() ? matching[i][c] : util::Json(nullptr);
    }
    rows.push_back(std::move(object));
  }
  out["headers"] = table->headers;
  out["total_matching"] = matching.size();
  out["returned"] = rows.size();
  out["offset"] = q.offset;
  out["limit"] = q.limit;
  out["rows"] = std::move(rows);
  return out;
}

}  // namespace db
