/*
 * Turns the records that devices exchange into JSON text and reads them back, with refusals that
 * name the fault and its position. Reading goes in two stages: a parser builds nodes, then tables
 * of fields check them and fill the records, so a new field normally means one more table row and
 * one more line in the matching writer. Manifests also have a fast reader that accepts just the
 * exact text written here and hands any other text to the full reader. The writers and that fast
 * reader must therefore change together. The statistics at the end are only written, not read.
 */
#include "device_sync/wire_records.hpp"

#include <charconv>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace device_sync {

using util::Json;

namespace {

using util::json_reader::Failure;
using util::json_reader::Node;
using util::json_reader::Parser;
using util::json_reader::Position;
using util::json_reader::Read;
using util::json_reader::render;

// ---------------------------------------------------------------------------
// Typed reading of the parsed value.

// Where a refusal of this value is reported: a container where it opens, a
// scalar where it ends.
Position where(const Node& n) {
  return n.kind == Node::Kind::Array || n.kind == Node::Kind::Object ? n.start : n.end;
}

// Names the value the way a refusal quotes it. Scalars show their content, containers only their
// kind, so a message does not grow with a large list or object.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::Int:
    case Node::Kind::Uint: return fmt::format("integer `{}`", n.text);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
    // Dumping through Json adds the quotes and escapes, so a line break inside the string cannot
    // split the message.
    case Node::Kind::String: return fmt::format("string {}", Json(n.text).dump());
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

// Returns the bare error rather than a Read, so readers of any result type can return it directly.
// An integer with text 5 where a string is wanted gives "invalid type: integer `5`, expected a
// string".
std::unexpected<Failure> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(Failure{fmt::format("invalid type: {}, expected {}", describe(n), expected), where(n)});
}

// Copies a node and everything below it by recursion, so the call depth follows the nesting of the
// value. Signed, unsigned and floating numbers each keep their own kind.
Json to_json_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Int: return n.int_value;
    case Node::Kind::Uint: return n.uint_value;
    case Node::Kind::Float: return n.float_value;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      Json out = Json::array();
      for (const auto& e : n.elements) out.push_back(to_json_value(e));
      return out;
    }
    case Node::Kind::Object: {
      // A repeated key inside a free JSON value: the later one counts.
      Json out = Json::object();
      // The keys and elements run in parallel: keys[k] is the name of elements[k].
      for (std::size_t k = 0; k < n.keys.size(); ++k) out[n.keys[k]] = to_json_value(n.elements[k]);
      return out;
    }
  }
  return nullptr;
}

Read<std::string> read_string(const Node& n) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  return n.text;
}

Read<bool> read_bool(const Node& n) {
  if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
  return n.boolean;
}

Read<std::int64_t> read_i64(const Node& n) {
  if (n.kind == Node::Kind::Int) return n.int_value;
  if (n.kind == Node::Kind::Uint) {
    // Checked before the cast, which would otherwise turn 9223372036854775808 into a negative
    // number. Such a value is refused as an invalid value, not as an invalid type.
    if (n.uint_value <= std::uint64_t(INT64_MAX)) return std::int64_t(n.uint_value);
    return std::unexpected(Failure{fmt::format("invalid value: integer `{}`, expected i64", n.text), n.end});
  }
  return invalid_type(n, "i64");
}

// A list field: any JSON elements, only the list itself is checked.
Read<std::vector<Json>> read_list(const Node& n) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<Json> out;
  // The size is known from the node, so the vector is allocated once.
  out.reserve(n.elements.size());
  for (const auto& e : n.elements) out.push_back(to_json_value(e));
  return out;
}

// One field of a record: its key, whether it must be there, and how its
// value is read into the record.
template <typename Record>
struct Field {
  // Only a view: the key text must outlive the table. The tables here use string literals, which
  // do.
  std::string_view key;
  // Consulted for the object form only; the array form needs an element for every field.
  bool required;
  // Checks the value and stores it in the record. A failure ends the reading of the whole record.
  std::function<Read<void>(const Node&, Record&)> read;
};

// Reads a record from an object, or from an array that lists the values in table order. In an
// object the key order is free, unknown keys are passed over, and a repeated known key is refused.
// Table order is thus part of the format: swapping two rows changes what the array form means.
template <typename Record>
Read<Record> read_record(const Node& n, std::string_view name, const std::vector<Field<Record>>& fields) {
  Record record{};
  const std::string expected = fmt::format("struct {}", name);
  if (n.kind == Node::Kind::Array) {
    // The array form: the fields in table order, all of them, nothing more.
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // The index k is also the number of elements found. Two elements for a table of four fields
      // named WireEntry give "invalid length 2, expected struct WireEntry with 4 elements".
      if (k >= n.elements.size()) {
        const std::size_t total = fields.size();
        return std::unexpected(Failure{fmt::format("invalid length {}, expected {} with {} element{}", k, expected,
                                                   total, total == 1 ? "" : "s"),
                                       n.end});
      }
      if (auto r = fields[k].read(n.elements[k], record); !r) return std::unexpected(r.error());
    }
    // Reported at the first element too many, after all the expected ones have been read without a
    // fault.
    if (n.elements.size() > fields.size()) return std::unexpected(Failure{"trailing characters", n.elements[fields.size()].start});
    return record;
  }
  if (n.kind != Node::Kind::Object) return invalid_type(n, expected);
  // One flag per table row, used both to catch repeated keys and to find missing ones.
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // A key that matches no row runs through this loop without effect, so a peer may send fields
      // this reader does not know.
      if (fields[k].key != n.keys[m]) continue;
      // Checked before the value is read, so a second value never replaces the first, even when
      // both are equal.
      if (seen[k]) return std::unexpected(Failure{fmt::format("duplicate field `{}`", n.keys[m]), n.key_ends[m]});
      seen[k] = true;
      if (auto r = fields[k].read(n.elements[m], record); !r) return std::unexpected(r.error());
    }
  }
  // Runs after all keys are read, so a fault in a present field is reported before a missing one.
  // With several missing, the first in table order is named.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].required && !seen[k])
      return std::unexpected(Failure{fmt::format("missing field `{}`", fields[k].key), n.end});
  }
  return record;
}

// Builds the row for a required list. An empty list is accepted, but an absent key or null is
// refused.
template <typename Record>
Field<Record> list_field(std::string_view key, std::vector<Json> Record::*member) {
  return {key, true, [member](const Node& n, Record& r) -> Read<void> {
            auto list = read_list(n);
            if (!list) return std::unexpected(list.error());
            r.*member = std::move(*list);
            return {};
          }};
}

// An optional section: absent or null is not sent.
template <typename Record, typename Section>
Field<Record> section_field(std::string_view key, std::optional<Section> Record::*member,
                            std::function<Read<Section>(const Node&)> read) {
  // Not required, so an absent key leaves the member as the fresh record has it, while null clears
  // it explicitly. In the array form null is the way to leave a section out.
  return {key, false, [member, read](const Node& n, Record& r) -> Read<void> {
            if (n.kind == Node::Kind::Null) {
              (r.*member).reset();
              return {};
            }
            auto section = read(n);
            // The inner failure is passed on unchanged, so its position points into the section
            // and not at its start.
            if (!section) return std::unexpected(section.error());
            r.*member = std::move(*section);
            return {};
          }};
}

// A required field read by `read` straight into `member`.
template <typename Record, typename T>
Field<Record> value_field(std::string_view key, T Record::*member, Read<T> (*read)(const Node&)) {
  // The reader is a plain function pointer, which lets the compiler deduce T from functions such
  // as read_string and read_i64.
  return {key, true, [member, read](const Node& v, Record& r) -> Read<void> {
            auto value = read(v);
            if (!value) return std::unexpected(value.error());
            r.*member = std::move(*value);
            return {};
          }};
}

// Reads the four required fields through the table and then looks for "size" by hand. A table row
// would refuse the entry for a repeated or mistyped size; here such a size is merely left unset.
Read<WireEntry> read_wire_entry(const Node& n) {
  static const std::vector<Field<WireEntry>> fields = {
      value_field("relative_path", &WireEntry::relative_path, read_string),
      value_field("content_hash", &WireEntry::content_hash, read_string),
      {"deleted", true,
       [](const Node& v, WireEntry& e) -> Read<void> {
         auto b = read_bool(v);
         if (!b) return std::unexpected(b.error());
         e.deleted = *b;
         return {};
       }},
      value_field("timestamp", &WireEntry::timestamp, read_i64),
  };
  auto entry = read_record(n, "WireEntry", fields);
  // The array form has no keys to search and no room for a fifth element, so an entry read from it
  // carries no size.
  if (!entry || n.kind != Node::Kind::Object) return entry;
  const Node* size = nullptr;
  for (std::size_t k = 0; k < n.keys.size(); ++k) {
    if (n.keys[k] != "size") continue;
    if (size) return entry;  // twice: as unknown to this reader as to older ones
    size = &n.elements[k];
  }
  // A size of another kind, such as a string, a float or null, leaves the entry valid without one.
  if (size && size->kind == Node::Kind::Uint) entry->size = size->uint_value;
  return entry;
}

Read<records_sync::FactsWireSection> read_facts(const Node& n) {
  using S = records_sync::FactsWireSection;
  // Both lists are required once the section is present: one with "rows" alone is refused with
  // "missing field `tombstones`".
  static const std::vector<Field<S>> fields = {list_field("rows", &S::rows), list_field("tombstones", &S::tombstones)};
  return read_record(n, "FactsWireSection", fields);
}

Read<records_sync::PostingsWireSection> read_postings(const Node& n) {
  using S = records_sync::PostingsWireSection;
  // All three rows hold lists of free JSON, so a swapped order would go unnoticed in the array
  // form: documents would land among postings without an error.
  static const std::vector<Field<S>> fields = {list_field("postings", &S::postings),
                                               list_field("documents", &S::documents),
                                               list_field("tombstones", &S::tombstones)};
  return read_record(n, "PostingsWireSection", fields);
}

Read<records_sync::ProvenanceWireSection> read_provenance(const Node& n) {
  using S = records_sync::ProvenanceWireSection;
  // With a single field, an empty array is refused with "invalid length 0, expected struct
  // ProvenanceWireSection with 1 element", the singular case of that message.
  static const std::vector<Field<S>> fields = {list_field("rows", &S::rows)};
  return read_record(n, "ProvenanceWireSection", fields);
}

// Parses the whole body, reads it with `read`, then refuses anything after it.
template <typename T>
std::expected<T, std::string> read_body(std::string_view json, const std::function<Read<T>(const Node&)>& read) {
  // The order decides which fault is named when there are several: broken JSON first, then a value
  // that does not fit the record, then text after the value.
  Parser parser(json);
  auto node = parser.value();
  if (!node) return std::unexpected(render(node.error()));
  auto record = read(*node);
  if (!record) return std::unexpected(render(record.error()));
  if (auto end = parser.end(); !end) return std::unexpected(render(end.error()));
  return std::move(*record);
}

Json string_list(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Keeps an empty list as [] too, which matters here because read_list refuses null at the
// receiving end.
Json json_list(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& v : items) out.push_back(v);
  return out;
}

}  // namespace

// Must name the same keys as write_manifest_answer, which writes entries without calling this.
void to_json(Json& json, const WireEntry& entry) {
  Json out = Json::object();
  out["relative_path"] = entry.relative_path;
  out["content_hash"] = entry.content_hash;
  out["deleted"] = entry.deleted;
  out["timestamp"] = entry.timestamp;
  // Left out when unknown, never written as null.
  if (entry.size) out["size"] = *entry.size;
  json = std::move(out);
}

// Writes no white space and a fixed key order. An entry without a size looks like
// {"relative_path":"a.md","content_hash":"h","deleted":false,"timestamp":5}. A change to this form
// sends each such answer through the slower full reader until WrittenManifestReader is changed to
// match.
std::string write_manifest_answer(const std::vector<WireEntry>& entries) {
  // Written field by field, the same text as dumping the JSON form of each: a
  // value tree per entry made most of the cost of serving a large manifest.
  std::string out = "[";
  // An estimate of 160 bytes per entry plus the two brackets, so 1000 entries reserve 160002
  // bytes. Longer paths only make the string grow.
  out.reserve(entries.size() * 160 + 2);
  for (const auto& e : entries) {
    // The text starts as "[" with length 1, so a longer one means an entry has already been
    // written.
    if (out.size() > 1) out.push_back(',');
    out += R"({"relative_path":)";
    util::append_json_string(out, e.relative_path);
    out += R"(,"content_hash":)";
    util::append_json_string(out, e.content_hash);
    out += e.deleted ? R"(,"deleted":true,"timestamp":)" : R"(,"deleted":false,"timestamp":)";
    out += std::to_string(e.timestamp);
    if (e.size) {
      out += R"(,"size":)";
      out += std::to_string(*e.size);
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

namespace {

// The answer in exactly the form write_manifest_answer gives it, read
// straight into entries; nothing as soon as the text departs from that form
// in any way (white space, key order or count, escapes, numbers written
// otherwise, text that is not UTF-8), and the full reader then reads it.
class WrittenManifestReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit WrittenManifestReader(std::string_view json) : json_(json) {}

  // Walks the text once from front to back, with at_ as the shared position of all the helpers. It
  // is not reset, so one object serves one read. Entries filled before a departure from the form
  // are discarded with the local vector.
  std::optional<std::vector<WireEntry>> read() {
    std::vector<WireEntry> out;
    if (!take("[")) return std::nullopt;
    // The closing bracket must be the last byte: "[]" is taken here, but "[] " with a trailing
    // space is left to the full reader.
    if (take("]")) return at_ == json_.size() ? std::optional(std::move(out)) : std::nullopt;
    for (;;) {
      WireEntry& e = out.emplace_back();
      if (!take(R"({"relative_path":)") || !string(e.relative_path) || !take(R"(,"content_hash":)") ||
          !string(e.content_hash) || !take(R"(,"deleted":)"))
        return std::nullopt;
      if (take("true"))
        e.deleted = true;
      else if (!take("false"))
        return std::nullopt;
      // A timestamp may be negative, a size may not.
      if (!take(R"(,"timestamp":)") || !integer(e.timestamp, true)) return std::nullopt;
      if (take(R"(,"size":)")) {
        std::int64_t size = 0;
        // Giving up here is not a refusal of the entry: the full reader decides what a negative or
        // very long size means.
        if (!integer(size, false)) return std::nullopt;
        e.size = static_cast<std::uint64_t>(size);
      }
      if (!take("}")) return std::nullopt;
      // After a comma the loop expects another entry, so a list ending in ",]" fails at the next
      // opening text.
      if (take(",")) continue;
      if (take("]") && at_ == json_.size()) return out;
      return std::nullopt;
    }
  }

 private:
  // Moves at_ only on a full match, so a caller can try one literal after another at the same
  // place. Since at_ advances only over text that is there, it never passes the end and substr
  // cannot throw.
  bool take(std::string_view literal) {
    if (json_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  bool string(std::string& out) {
    if (!take("\"")) return false;
    const std::size_t begin = at_;
    non_ascii_ = false;
    for (; at_ < json_.size() && json_[at_] != '"'; ++at_) {
      const auto c = static_cast<unsigned char>(json_[at_]);
      // With backslashes turned away, the next quote is certain to end the string and the bytes
      // between are its value, with nothing to unescape.
      if (c < 0x20 || c == '\\' || c == 0x7f) return false;
      non_ascii_ = non_ascii_ || c >= 0x80;
    }
    // The text ended before a closing quote.
    if (at_ == json_.size()) return false;
    const std::string_view text = json_.substr(begin, at_ - begin);
    // Pure ASCII is already valid UTF-8, so the check is spent only on strings with a byte of 0x80
    // or above.
    if (non_ascii_ && !util::is_valid_utf8(text)) return false;
    out.assign(text);
    ++at_;
    return true;
  }

  // Up to 18 digits, so that every value fits either reading of it.
  bool integer(std::int64_t& out, bool may_be_negative) {
    // When a minus sign is not allowed it stays unread, so "-5" shows zero digits below and is
    // turned away.
    const bool negative = may_be_negative && take("-");
    const std::size_t begin = at_;
    while (at_ < json_.size() && json_[at_] >= '0' && json_[at_] <= '9') ++at_;
    const std::size_t digits = at_ - begin;
    // The largest value with 18 digits, 999999999999999999, lies below INT64_MAX, so neither the
    // conversion nor the negation can overflow. "0" passes, "007" does not.
    if (digits == 0 || digits > 18 || (digits > 1 && json_[begin] == '0')) return false;
    std::int64_t value = 0;
    // The result needs no check: the range holds 1 to 18 digits and nothing else.
    std::from_chars(json_.data() + begin, json_.data() + at_, value);
    // "-0" is not a form std::to_string gives for an integer, so it goes to the full reader.
    if (negative && value == 0) return false;
    out = negative ? -value : value;
    return true;
  }

  std::string_view json_;
  std::size_t at_ = 0;
  bool non_ascii_ = false;  // in the string being read
};

}  // namespace

// Tries the exact written form first; only when that yields nothing is the text parsed again from
// its start.
std::expected<std::vector<WireEntry>, std::string> read_manifest_answer(std::string_view json) {
  if (auto written = WrittenManifestReader(json).read()) return std::move(*written);
  // Entry by entry: a manifest of a hundred thousand files would otherwise
  // stand whole as a tree of values beside its entries.
  Parser parser(json);
  std::vector<WireEntry> out;
  // As for every answer, a fault of the JSON text is named before a record
  // that does not read, and that before text after the value.
  std::optional<Failure> refused;
  auto parsed = parser.each_element(
      [&](const Node& e) -> Read<void> {
        // After a refusal the remaining elements are still parsed but no longer read, so a JSON
        // fault further on can still be found and takes precedence.
        if (refused) return {};
        auto entry = read_wire_entry(e);
        if (!entry) {
          refused = entry.error();
          out = {};
        } else {
          out.push_back(std::move(*entry));
        }
        return {};
      },
      [&](const Node& n) -> Read<void> {
        // Taken when the value is not a list. The refusal is stored rather than returned, for the
        // same precedence.
        refused = invalid_type(n, "a sequence").error();
        return {};
      });
  if (!parsed) return std::unexpected(render(parsed.error()));
  if (refused) return std::unexpected(render(*refused));
  if (auto end = parser.end(); !end) return std::unexpected(render(end.error()));
  // The vector grew by push_back and may hold spare capacity, which would otherwise last as long
  // as the caller keeps the list.
  out.shrink_to_fit();
  return out;
}

namespace {

// Writes the object up to and including the "entries" key and leaves it open; the caller adds the
// list and the closing brace. With no position both of its keys are still written, because
// read_position requires them.
void append_position_head(std::string& out, const ManifestAnswer& answer) {
  out += R"({"database":)";
  util::append_json_string(out, answer.position ? answer.position->database : std::string());
  out += R"(,"generation":)";
  out += std::to_string(answer.position ? answer.position->generation : 0);
  out += R"(,"since":)";
  out += answer.since ? std::to_string(*answer.since) : std::string("null");
  out += R"(,"entries":)";
}

// Serves both the position nested in a request and the one lying flat in an answer. For the latter
// it is given the whole answer object and passes over "since" and "entries" as unknown keys.
Read<WirePosition> read_position(const Node& n) {
  static const std::vector<Field<WirePosition>> fields = {
      value_field("database", &WirePosition::database, read_string),
      value_field("generation", &WirePosition::generation, read_i64)};
  return read_record(n, "WirePosition", fields);
}

// The answer object in any JSON form, read as a whole: its position fields
// and its own two.
Read<ManifestAnswer> read_answer_object(const Node& n) {
  static const std::vector<Field<ManifestAnswer>> fields = {
      {"since", true,
       [](const Node& v, ManifestAnswer& a) -> Read<void> {
         // Null leaves the member unset, but the key itself is required.
         if (v.kind == Node::Kind::Null) return {};
         auto g = read_i64(v);
         if (!g) return std::unexpected(g.error());
         a.since = *g;
         return {};
       }},
      {"entries", true,
       [](const Node& v, ManifestAnswer& a) -> Read<void> {
         if (v.kind != Node::Kind::Array) return invalid_type(v, "a sequence");
         a.entries.reserve(v.elements.size());
         for (const auto& e : v.elements) {
           auto entry = read_wire_entry(e);
           // One entry that does not read refuses the whole answer, so no partial list is
           // returned.
           if (!entry) return std::unexpected(entry.error());
           a.entries.push_back(std::move(*entry));
         }
         return {};
       }},
  };
  // The array form is refused here, since the two passes below would both take their fields from
  // the same first elements.
  if (n.kind != Node::Kind::Object) return invalid_type(n, "struct ManifestAnswer");
  auto position = read_position(n);
  if (!position) return std::unexpected(position.error());
  auto answer = read_record(n, "ManifestAnswer", fields);
  // Added last, because read_record starts from a fresh record and knows only the other two
  // fields.
  if (answer) answer->position = std::move(*position);
  return answer;
}

}  // namespace

// Gives {"since":null} without a position, or for example
// {"since":{"database":"d1","generation":42}} with one.
std::string write_manifest_request(const ManifestRequest& request) {
  std::string out = R"({"since":)";
  if (request.since) {
    out += R"({"database":)";
    util::append_json_string(out, request.since->database);
    out += R"(,"generation":)" + std::to_string(request.since->generation) + "}";
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

// Any request that cannot be read gives nullopt, without a reason. That differs from a readable
// {"since":null}, which gives a request whose since is unset.
std::optional<ManifestRequest> read_manifest_request(std::string_view bytes) {
  static const std::vector<Field<ManifestRequest>> fields = {
      {"since", true, [](const Node& v, ManifestRequest& r) -> Read<void> {
         if (v.kind == Node::Kind::Null) return {};
         auto position = read_position(v);
         if (!position) return std::unexpected(position.error());
         r.since = std::move(*position);
         return {};
       }}};
  if (bytes.empty()) return std::nullopt;
  auto request = read_body<ManifestRequest>(bytes, [](const Node& n) -> Read<ManifestRequest> {
    // Only an object counts as a request; read_record alone would also accept the array form.
    if (n.kind != Node::Kind::Object) return invalid_type(n, "struct ManifestRequest");
    return read_record(n, "ManifestRequest", fields);
  });
  if (!request) return std::nullopt;
  return std::move(*request);
}

// Completes the head with the entry list, in the shape read_manifest_changes_answer can split at
// the "entries" key.
std::string write_manifest_changes_answer(const ManifestAnswer& answer) {
  std::string out;
  append_position_head(out, answer);
  out += write_manifest_answer(answer.entries);
  out.push_back('}');
  return out;
}

std::expected<ManifestAnswer, std::string> read_manifest_changes_answer(std::string_view json) {
  // Skips the four white space characters JSON allows, to see whether the answer is a bare list.
  const auto first = json.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && json[first] == '[') {
    auto entries = read_manifest_answer(json);
    if (!entries) return std::unexpected(entries.error());
    // A bare list carries no position, so both the position and since stay unset.
    return ManifestAnswer{std::move(*entries), std::nullopt, std::nullopt};
  }
  // The form this writer gives: the head read by hand, the entries by the
  // array's own fast reader; anything else goes through the full reader.
  if (auto head_end = json.find(R"(,"entries":)"); head_end != std::string_view::npos && json.ends_with('}')) {
    const std::string_view head = json.substr(0, head_end);
    // The key text is 11 bytes long and the final brace is one more. In
    // {"database":"d1","generation":7,"since":null,"entries":[]} the key starts at 44 of 58 bytes,
    // so the list starts at 55 and is 58 - 44 - 12 = 2 bytes long. The key ends in a colon and the
    // text in a brace, so the length cannot go below zero.
    const std::string_view list = json.substr(head_end + 11, json.size() - head_end - 12);
    // Closing the head with an empty list makes it a complete answer, so the usual checks of its
    // fields apply without parsing the entries.
    if (auto read = read_body<ManifestAnswer>(std::string(head) + R"(,"entries":[]})", read_answer_object)) {
      if (auto entries = read_manifest_answer(list)) {
        read->entries = std::move(*entries);
        return std::move(*read);
      }
    }
  }
  // Reached also when the head or the list was refused. Reading the whole text again makes the
  // reported position count from its start, not from that of a piece.
  return read_body<ManifestAnswer>(json, read_answer_object);
}

namespace records_sync {

// Writes only the sections that are set. A section with empty lists is still written, as in
// {"facts":{"rows":[],"tombstones":[]}}, so the reader can tell it from one that was not sent.
void to_json(Json& json, const WirePayload& payload) {
  Json out = Json::object();
  if (payload.facts) {
    Json s = Json::object();
    s["rows"] = json_list(payload.facts->rows);
    s["tombstones"] = json_list(payload.facts->tombstones);
    out["facts"] = std::move(s);
  }
  if (payload.postings) {
    Json s = Json::object();
    s["postings"] = json_list(payload.postings->postings);
    s["documents"] = json_list(payload.postings->documents);
    s["tombstones"] = json_list(payload.postings->tombstones);
    out["postings"] = std::move(s);
  }
  if (payload.provenance) {
    Json s = Json::object();
    s["rows"] = json_list(payload.provenance->rows);
    out["provenance"] = std::move(s);
  }
  json = std::move(out);
}

std::string write_payload(const WirePayload& payload) { return util::dump_json(Json(payload)); }

// With every section optional, {} reads as a payload without sections.
std::expected<WirePayload, std::string> read_payload(std::string_view json) {
  static const std::vector<Field<WirePayload>> fields = {
      section_field<WirePayload, FactsWireSection>("facts", &WirePayload::facts, read_facts),
      section_field<WirePayload, PostingsWireSection>("postings", &WirePayload::postings, read_postings),
      section_field<WirePayload, ProvenanceWireSection>("provenance", &WirePayload::provenance, read_provenance),
  };
  // The table is static, so the lambda can use it without capturing it.
  return read_body<WirePayload>(json, [](const Node& n) { return read_record(n, "WirePayload", fields); });
}

}  // namespace records_sync

namespace task_sync {

// The three lists are written even when empty, because read_payload for tasks requires each of
// them.
void to_json(Json& json, const WirePayload& payload) {
  Json out = Json::object();
  out["tasks"] = json_list(payload.tasks);
  out["tombstones"] = json_list(payload.tombstones);
  out["outcomes"] = json_list(payload.outcomes);
  json = std::move(out);
}

std::string write_payload(const WirePayload& payload) { return util::dump_json(Json(payload)); }

// Unlike the sectioned payload, {} is refused here, with "missing field `tasks`".
std::expected<WirePayload, std::string> read_payload(std::string_view json) {
  static const std::vector<Field<WirePayload>> fields = {list_field("tasks", &WirePayload::tasks),
                                                         list_field("tombstones", &WirePayload::tombstones),
                                                         list_field("outcomes", &WirePayload::outcomes)};
  return read_body<WirePayload>(json, [](const Node& n) { return read_record(n, "WirePayload", fields); });
}

}  // namespace task_sync

void to_json(Json& json, const SyncStats& stats) {
  Json out = Json::object();
  out["downloaded"] = string_list(stats.downloaded);
  out["deleted"] = string_list(stats.deleted);
  out["unchanged"] = stats.unchanged;
  out["conflicts"] = string_list(stats.conflicts);
  out["conflict_backups"] = string_list(stats.conflict_backups);
  out["failed"] = string_list(stats.failed);
  json = std::move(out);
}

void to_json(Json& json, const TaskSyncStats& stats) {
  Json out = Json::object();
  out["tasks_inserted"] = string_list(stats.tasks_inserted);
  out["tasks_updated"] = string_list(stats.tasks_updated);
  out["tasks_deleted"] = string_list(stats.tasks_deleted);
  // Not paired by index with conflict_backups: merge_remote_tasks can record a conflict without a
  // backup path when an identical copy is already there.
  out["conflicts"] = string_list(stats.conflicts);
  out["conflict_backups"] = string_list(stats.conflict_backups);
  out["outcomes_inserted"] = stats.outcomes_inserted;
  out["skipped_untitled"] = stats.skipped_untitled;
  out["folded_duplicate_occurrences"] = stats.folded_duplicate_occurrences;
  json = std::move(out);
}

void to_json(Json& json, const RecordsSyncStats& stats) {
  Json out = Json::object();
  out["facts_inserted"] = stats.facts_inserted;
  out["facts_updated"] = stats.facts_updated;
  out["facts_deleted"] = stats.facts_deleted;
  out["facts_status_changed"] = stats.facts_status_changed;
  out["fact_conflicts"] = stats.fact_conflicts;
  out["disputes_created"] = stats.disputes_created;
  out["postings_inserted"] = stats.postings_inserted;
  out["postings_updated"] = stats.postings_updated;
  out["postings_deleted"] = stats.postings_deleted;
  out["posting_conflicts"] = stats.posting_conflicts;
  out["provenance_updated"] = stats.provenance_updated;
  // Stays an array when there are no conflicts, so the key is present in each result.
  Json details = Json::array();
  for (const auto& c : stats.conflict_details) details.push_back(Json(c));
  out["conflict_details"] = std::move(details);
  json = std::move(out);
}

}  // namespace device_sync
