/*
 * Splices one table into TOML text by working on lines, with the parser used for checking and for
 * positions rather than for rewriting. A merge parses the old text, makes sure the parents of the
 * entry are standard tables, cuts out the old entry, appends the new table and parses the result
 * again to compare it with the requested JSON. The cutting relies on the line numbers the parser
 * gives for values, so the parsed document and the text must be the same version. Failures come
 * back as text in std::expected and nothing here touches the disk.
 */
#include "agent_setup/agent_config_toml.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace agent_setup {

namespace {

// Recurses through tables and arrays. The same conversion serves the final check in merge_toml, so
// a change here also changes what counts as an equal entry.
util::Json toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    util::Json obj = util::Json::object();
    for (auto&& [key, value] : *table) obj[std::string(key.str())] = toml_to_json(value);
    return obj;
  }
  if (const auto* array = node.as_array()) {
    util::Json arr = util::Json::array();
    for (const auto& value : *array) arr.push_back(toml_to_json(value));
    return arr;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // What remains are dates and times, which JSON has no type for, so they become their printed
  // text.
  std::ostringstream text;
  node.visit([&](const auto& v) { text << v; });
  return text.str();
}

// The parser reports errors by throwing parse_error; turning that into a value here lets the
// callers refuse a bad document without handling exceptions.
[[nodiscard]] std::expected<toml::table, std::string> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                       e.source().begin.column));
  }
}

// An empty key is not bare, so it gets quoted. The cast matters because isalnum is undefined for
// negative char values, which UTF-8 bytes can be.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_string(key); }

// Quotes each key on its own so that a dot inside a key is not taken for a separator: the keys a
// and "b.c" give a."b.c".
std::string toml_key_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& key : path) out += (out.empty() ? "" : ".") + toml_key(key);
  return out;
}

// The first element that can't be written fails the whole value, and through json_to_toml the
// whole entry.
[[nodiscard]] std::expected<std::string, std::string> toml_value(const util::Json& value) {
  if (value.is_null()) return std::unexpected(std::string("null isn't representable in TOML."));
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  // Unsigned values are handled before the signed branch because TOML integers are signed 64-bit;
  // one above INT64_MAX is written through its double value instead.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return util::format_double(static_cast<double>(u));
    return std::to_string(u);
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return util::format_double(value.get<double>());
  if (value.is_string()) return toml_string(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (element.is_object())
        return std::unexpected(std::string("Nested tables inside arrays aren't supported in config entries."));
      auto text = toml_value(element);
      if (!text) return text;
      out += (first ? "" : ", ") + *text;
      first = false;
    }
    return out + "]";
  }
  return std::unexpected(std::string("Nested tables inside arrays aren't supported in config entries."));
}

// One TOML key path read from `text` at `pos` ("a.b", "\"c d\".e", 'f').
std::optional<std::vector<std::string>> read_key_path(std::string_view text, std::size_t& pos) {
  // On success pos stands after the path and any blanks behind it: for "a.b = 1" it ends at the
  // equals sign with the keys a and b. Nothing is returned when a quote isn't closed or a key is
  // missing.
  std::vector<std::string> keys;
  auto skip_space = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  };
  for (;;) {
    skip_space();
    if (pos >= text.size()) return std::nullopt;
    std::string key;
    if (text[pos] == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        key += text[pos];
      }
      if (pos >= text.size()) return std::nullopt;
      ++pos;
    } else if (text[pos] == '\'') {
      const auto end = text.find('\'', pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      key = std::string(text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    } else {
      while (pos < text.size() && is_bare_key(text.substr(pos, 1))) key += text[pos++];
      if (key.empty()) return std::nullopt;
    }
    keys.push_back(std::move(key));
    skip_space();
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return keys;
  }
}

// Compares whole keys, so a.b.c is under a.b but a.bc is not. A path counts as its own prefix.
bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Lines of the document that belong to an earlier line's value (multi-line
// strings and arrays, inline tables): never a header or a key of their own.
void value_spans(const toml::node& node, std::map<std::size_t, std::size_t>& spans) {
  // Standard tables are only walked through, since their headers and keys stand on lines of their
  // own. Inline tables fall through and are recorded as one value.
  if (const auto* table = node.as_table(); table && !table->is_inline()) {
    for (auto&& [key, value] : *table) value_spans(value, spans);
    return;
  }
  if (const auto* array = node.as_array(); array && array->is_array_of_tables()) {
    for (const auto& value : *array) value_spans(value, spans);
    return;
  }
  const auto& src = node.source();
  if (src.begin.line == 0) return;
  auto& end = spans[src.begin.line];
  end = std::max<std::size_t>(end, src.end.line);
}

// The document without any earlier entry at `entry_path`, other text as it was.
std::string remove_entry(const std::string& text, const toml::table& doc, const std::vector<std::string>& entry_path) {
  std::map<std::size_t, std::size_t> spans;  // 1-based first line -> last line of a value
  value_spans(doc, spans);
  // The views keep their newline and point into text, so joining the kept lines gives back the
  // same bytes, CRLF endings included.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    const auto end = nl == std::string::npos ? text.size() : nl + 1;
    lines.emplace_back(text.data() + start, end - start);
    start = end;
  }
  // Lines are counted from 1 like the parser's positions, so index 0 stays unused.
  std::vector<bool> inside(lines.size() + 2, false);
  for (const auto& [first, last] : spans)
    for (std::size_t l = first + 1; l <= last && l <= lines.size(); ++l) inside[l] = true;

  std::vector<bool> removed(lines.size() + 2, false);
  std::vector<std::string> section;
  bool dropping_section = false;
  for (std::size_t l = 1; l <= lines.size(); ++l) {
    // This must come before the header test: a continuation line of an array such as "[1, 2],"
    // would otherwise be read as a new section.
    if (inside[l]) {
      if (dropping_section) removed[l] = true;
      continue;
    }
    const std::string_view line = lines[l - 1];
    std::size_t pos = line.find_first_not_of(" \t");
    // Blank and comment lines go with the table above them.
    if (pos == std::string_view::npos || line[pos] == '#' || line[pos] == '\r' || line[pos] == '\n') {
      if (dropping_section) removed[l] = true;
      continue;
    }
    if (line[pos] == '[') {
      pos += line.compare(pos, 2, "[[") == 0 ? 2 : 1;
      section = read_key_path(line, pos).value_or(std::vector<std::string>{});
      // Sub-tables are dropped too: with the entry at a.b, both [a.b] and [a.b.env] start a
      // dropped section, and [a.c] ends it.
      dropping_section = has_prefix(section, entry_path);
      if (dropping_section) removed[l] = true;
      continue;
    }
    if (dropping_section) {
      removed[l] = true;
      continue;
    }
    auto key = read_key_path(line, pos);
    if (!key) continue;
    // Finds entries written as keys rather than under their own header. Under [a], the line "b.c =
    // 1" has the full path a.b.c and is removed for the entry a.b.
    std::vector<std::string> full = section;
    full.insert(full.end(), key->begin(), key->end());
    if (!has_prefix(full, entry_path)) continue;
    removed[l] = true;
    // The later lines of this value are marked here, because the inside branch drops lines only
    // within a dropped section.
    if (auto span = spans.find(l); span != spans.end())
      for (std::size_t k = l; k <= span->second && k <= lines.size(); ++k) removed[k] = true;
  }
  std::string out;
  for (std::size_t l = 1; l <= lines.size(); ++l)
    if (!removed[l]) out += lines[l - 1];
  return out;
}

}  // namespace

std::optional<util::Json> toml_document_as_json(const std::string& text) {
  auto doc = parse_toml(text);
  if (!doc) return std::nullopt;
  return toml_to_json(*doc);
}

std::expected<std::string, std::string> merge_toml(const std::optional<std::string>& existing,
                                                   const std::vector<std::string>& entry_path, const util::Json& entry) {
  // The parents of the entry. The path must hold at least one key, or end() - 1 is invalid.
  const std::vector<std::string> servers(entry_path.begin(), entry_path.end() - 1);
  std::string text = existing.value_or("");
  if (existing) {
    auto doc = parse_toml(*existing);
    if (!doc) {
      return std::unexpected(fmt::format(
          "Existing config isn't valid TOML ({}) \xE2\x80\x94 fix or back it up before connecting automatically.",
          doc.error()));
    }
    // Each step of the walk has been checked to be a table, so as_table() is not null. A missing
    // parent ends the walk, as nothing below it can conflict with the new header.
    const toml::node* node = &*doc;
    for (const auto& key : servers) {
      const toml::node* next = node->as_table()->get(key);
      if (!next) break;
      const auto* table = next->as_table();
      if (!table || table->is_inline())
        return std::unexpected(fmt::format("\"{}\" in the existing config isn't a TOML table.", key));
      node = next;
    }
    text = remove_entry(*existing, *doc, entry_path);
  }
  // The entry is rendered after the old one is cut, and the old text is not given back in part: a
  // value TOML can't hold fails the merge.
  auto table = json_to_toml(entry_path, entry);
  if (!table) return std::unexpected(table.error());
  // A last line without a newline would otherwise run into the new header.
  if (!text.empty() && text.back() != '\n') text += '\n';
  // One blank line before the new table (an entry removed at the end may have left it).
  if (text.find_first_not_of(" \t\r\n") != std::string::npos && !text.ends_with("\n\n")) text += '\n';
  text += *table;
  // The splice must give a document whose entry is exactly the new one.
  auto check = parse_toml(text);
  // Parsing again also catches a clash the line-wise cut left behind, such as a table defined
  // twice.
  const toml::node* placed = check ? check->at_path(toml_key_path(entry_path)).node() : nullptr;
  // Tables read back in key order; the check compares members, not their order.
  if (!placed || !util::json_equal(toml_to_json(*placed), entry))
    return std::unexpected(std::string("Failed to write config: the entry could not be added to the existing TOML"));
  return text;
}

std::expected<std::string, std::string> json_to_toml(const std::vector<std::string>& table_path,
                                                     const util::Json& entry) {
  // Plain members are collected apart from sub-tables because a key after a sub-table header would
  // belong to that sub-table. At x, an entry with an object env and a string url gives [x] with
  // the url line first and [x.env] after it, whatever the member order.
  std::string lines = "[" + toml_key_path(table_path) + "]\n";
  std::string tables;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.value().is_object()) {
      auto path = table_path;
      path.push_back(it.key());
      auto sub = json_to_toml(path, it.value());
      if (!sub) return sub;
      tables += "\n" + *sub;
      continue;
    }
    auto value = toml_value(it.value());
    if (!value) return std::unexpected(value.error());
    lines += toml_key(it.key()) + " = " + *value + "\n";
  }
  return lines + tables;
}

}  // namespace agent_setup
