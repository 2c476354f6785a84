#include "device_sync/wire_records.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "util/text.hpp"

namespace device_sync {

using util::Json;

namespace {

// ---------------------------------------------------------------------------
// A small JSON reader that keeps what the record rules need and a DOM parser
// drops: every member of an object in order (a repeated key is a refusal for
// a listed field but not for an unknown one) and the place of every value, so
// a refusal can say where reading stopped.

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;  // a string's value, or a number's source text
  std::vector<Node> elements;  // an array's elements, or an object's values
  std::vector<std::string> keys;  // an object's keys in order, repeats kept
  std::vector<Position> key_ends;
  Position start;  // the first character
  Position end;    // the last character
};

struct Failure {
  std::string message;
  Position at;
};
template <typename T>
using Read = std::expected<T, Failure>;

std::string render(const Failure& f) { return fmt::format("{} at line {} column {}", f.message, f.at.line, f.at.column); }

constexpr int kMaxDepth = 128;  // the 128th container inside another is refused

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Read<Node> value(int depth_left = kMaxDepth) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    switch (c) {
      case '{':
      case '[': {
        if (--depth_left == 0) {
          consume();
          return fail("recursion limit exceeded");
        }
        return c == '{' ? object(depth_left) : array(depth_left);
      }
      case '"': {
        Node n;
        n.kind = Node::Kind::String;
        consume();
        n.start = pos_;
        auto s = string_body();
        if (!s) return std::unexpected(s.error());
        n.text = std::move(*s);
        n.end = pos_;
        return n;
      }
      case 't':
        return literal("true", Node::Kind::Bool, true);
      case 'f':
        return literal("false", Node::Kind::Bool, false);
      case 'n':
        return literal("null", Node::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        consume();
        return fail("expected value");
    }
  }

  // A top-level array read one element at a time: each element goes to
  // `each` and is dropped before the next is parsed, so a long list never
  // stands as a tree. Anything but an array is parsed whole and handed to
  // `other`, which gives the refusal.
  Read<void> each_element(const std::function<Read<void>(const Node&)>& each,
                          const std::function<Read<void>(const Node&)>& other) {
    skip_whitespace();
    if (at_end() || peek() != '[') {
      auto whole = value();
      if (!whole) return std::unexpected(whole.error());
      return other(*whole);
    }
    Position start;
    return elements(kMaxDepth - 1, start, [&](Node&& element) { return each(element); });
  }

  // Nothing but white space may follow the value.
  Read<void> end() {
    skip_whitespace();
    if (!at_end()) {
      consume();
      return fail("trailing characters");
    }
    return {};
  }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  char consume() {
    const char c = text_[i_++];
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    return c;
  }
  std::unexpected<Failure> fail(std::string message) const { return std::unexpected(Failure{std::move(message), pos_}); }
  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) consume();
  }

  Read<Node> literal(std::string_view word, Node::Kind kind, bool value) {
    Node n;
    n.kind = kind;
    n.boolean = value;
    n.start = pos_;
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (consume() != expected) return fail("expected ident");
    }
    n.end = pos_;
    return n;
  }

  Read<Node> number() {
    Node n;
    const std::size_t begin = i_;
    bool is_float = false;
    if (peek() == '-') consume();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      consume();
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        consume();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') consume();
    } else {
      consume();
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      consume();
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') consume();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      consume();
      if (!at_end() && (peek() == '+' || peek() == '-')) consume();
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') consume();
    }
    n.text = std::string(text_.substr(begin, i_ - begin));
    n.end = pos_;
    n.start = n.end;
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    if (!is_float) {
      if (n.text[0] == '-') {
        if (std::from_chars(first, last, n.int_value).ec == std::errc()) {
          n.kind = Node::Kind::Int;
          return n;
        }
      } else if (std::from_chars(first, last, n.uint_value).ec == std::errc()) {
        n.kind = Node::Kind::Uint;
        return n;
      }
    }
    n.kind = Node::Kind::Float;
    n.float_value = std::strtod(n.text.c_str(), nullptr);
    if (!std::isfinite(n.float_value)) return fail("number out of range");
    return n;
  }

  Read<unsigned> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = consume();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return v;
  }

  // Length of the valid UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_length() const {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text_[i_ + k]); };
    const unsigned char c = b(0);
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (len == 0 || i_ + len > text_.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
      if ((b(k) & 0xC0) != 0x80) return 0;
    if (len == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
    if (len == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
    return len;
  }

  Read<std::string> string_body() {
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        consume();
        return out;
      }
      if (c < 0x20) {
        consume();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        consume();
        if (at_end()) return fail("EOF while parsing a string");
        const char e = consume();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            unsigned code = *cp;
            if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u')
                return fail("unexpected end of hex escape");
              consume();
              consume();
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            }
            util::append_utf8(out, static_cast<char32_t>(code));
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += char(consume());
        continue;
      }
      const std::size_t len = utf8_length();
      if (len == 0) {
        consume();
        return fail("invalid unicode code point");
      }
      for (std::size_t k = 0; k < len; ++k) out += consume();
    }
  }

  // The array that starts here, from its `[` through its `]`: each element
  // goes to `each` as soon as it is parsed; `start` is where it opened.
  Read<void> elements(int depth_left, Position& start, const std::function<Read<void>(Node&&)>& each) {
    consume();
    start = pos_;
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      consume();
      return {};
    }
    while (true) {
      auto element = value(depth_left);
      if (!element) return std::unexpected(element.error());
      if (auto taken = each(std::move(*element)); !taken) return taken;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a list");
      const char c = consume();
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`");
      skip_whitespace();
      if (!at_end() && peek() == ']') {
        consume();
        return fail("trailing comma");
      }
    }
    return {};
  }

  Read<Node> array(int depth_left) {
    Node n;
    n.kind = Node::Kind::Array;
    auto read = elements(depth_left, n.start, [&n](Node&& element) -> Read<void> {
      n.elements.push_back(std::move(element));
      return {};
    });
    if (!read) return std::unexpected(read.error());
    n.end = pos_;
    return n;
  }

  Read<Node> object(int depth_left) {
    Node n;
    n.kind = Node::Kind::Object;
    consume();
    n.start = pos_;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      consume();
      n.end = pos_;
      return n;
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        consume();
        return fail("key must be a string");
      }
      consume();
      auto key = string_body();
      if (!key) return std::unexpected(key.error());
      n.keys.push_back(std::move(*key));
      n.key_ends.push_back(pos_);
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      if (consume() != ':') return fail("expected `:`");
      auto v = value(depth_left);
      if (!v) return v;
      n.elements.push_back(std::move(*v));
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing an object");
      const char c = consume();
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
      skip_whitespace();
      if (!at_end() && peek() == '}') {
        consume();
        return fail("trailing comma");
      }
    }
    n.end = pos_;
    return n;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  Position pos_;
};

// ---------------------------------------------------------------------------
// Typed reading of the parsed value.

// Where a refusal of this value is reported: a container where it opens, a
// scalar where it ends.
Position where(const Node& n) {
  return n.kind == Node::Kind::Array || n.kind == Node::Kind::Object ? n.start : n.end;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::Int:
    case Node::Kind::Uint: return fmt::format("integer `{}`", n.text);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String: return fmt::format("string {}", Json(n.text).dump());
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::unexpected<Failure> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(Failure{fmt::format("invalid type: {}, expected {}", describe(n), expected), where(n)});
}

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
    if (n.uint_value <= std::uint64_t(INT64_MAX)) return std::int64_t(n.uint_value);
    return std::unexpected(Failure{fmt::format("invalid value: integer `{}`, expected i64", n.text), n.end});
  }
  return invalid_type(n, "i64");
}

// A list field: any JSON elements, only the list itself is checked.
Read<std::vector<Json>> read_list(const Node& n) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<Json> out;
  out.reserve(n.elements.size());
  for (const auto& e : n.elements) out.push_back(to_json_value(e));
  return out;
}

// One field of a record: its key, whether it must be there, and how its
// value is read into the record.
template <typename Record>
struct Field {
  std::string_view key;
  bool required;
  std::function<Read<void>(const Node&, Record&)> read;
};

template <typename Record>
Read<Record> read_record(const Node& n, std::string_view name, const std::vector<Field<Record>>& fields) {
  Record record{};
  const std::string expected = fmt::format("struct {}", name);
  if (n.kind == Node::Kind::Array) {
    // The array form: the fields in table order, all of them, nothing more.
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k >= n.elements.size()) {
        const std::size_t total = fields.size();
        return std::unexpected(Failure{fmt::format("invalid length {}, expected {} with {} element{}", k, expected,
                                                   total, total == 1 ? "" : "s"),
                                       n.end});
      }
      if (auto r = fields[k].read(n.elements[k], record); !r) return std::unexpected(r.error());
    }
    if (n.elements.size() > fields.size()) return std::unexpected(Failure{"trailing characters", n.elements[fields.size()].start});
    return record;
  }
  if (n.kind != Node::Kind::Object) return invalid_type(n, expected);
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t m = 0; m < n.keys.size(); ++m) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].key != n.keys[m]) continue;
      if (seen[k]) return std::unexpected(Failure{fmt::format("duplicate field `{}`", n.keys[m]), n.key_ends[m]});
      seen[k] = true;
      if (auto r = fields[k].read(n.elements[m], record); !r) return std::unexpected(r.error());
    }
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].required && !seen[k])
      return std::unexpected(Failure{fmt::format("missing field `{}`", fields[k].key), n.end});
  }
  return record;
}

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
  return {key, false, [member, read](const Node& n, Record& r) -> Read<void> {
            if (n.kind == Node::Kind::Null) {
              (r.*member).reset();
              return {};
            }
            auto section = read(n);
            if (!section) return std::unexpected(section.error());
            r.*member = std::move(*section);
            return {};
          }};
}

Read<WireEntry> read_wire_entry(const Node& n) {
  static const std::vector<Field<WireEntry>> fields = {
      {"relative_path", true,
       [](const Node& v, WireEntry& e) -> Read<void> {
         auto s = read_string(v);
         if (!s) return std::unexpected(s.error());
         e.relative_path = std::move(*s);
         return {};
       }},
      {"content_hash", true,
       [](const Node& v, WireEntry& e) -> Read<void> {
         auto s = read_string(v);
         if (!s) return std::unexpected(s.error());
         e.content_hash = std::move(*s);
         return {};
       }},
      {"deleted", true,
       [](const Node& v, WireEntry& e) -> Read<void> {
         auto b = read_bool(v);
         if (!b) return std::unexpected(b.error());
         e.deleted = *b;
         return {};
       }},
      {"timestamp", true,
       [](const Node& v, WireEntry& e) -> Read<void> {
         auto t = read_i64(v);
         if (!t) return std::unexpected(t.error());
         e.timestamp = *t;
         return {};
       }},
  };
  auto entry = read_record(n, "WireEntry", fields);
  if (!entry || n.kind != Node::Kind::Object) return entry;
  const Node* size = nullptr;
  for (std::size_t k = 0; k < n.keys.size(); ++k) {
    if (n.keys[k] != "size") continue;
    if (size) return entry;  // twice: as unknown to this reader as to older ones
    size = &n.elements[k];
  }
  if (size && size->kind == Node::Kind::Uint) entry->size = size->uint_value;
  return entry;
}

Read<records_sync::FactsWireSection> read_facts(const Node& n) {
  using S = records_sync::FactsWireSection;
  static const std::vector<Field<S>> fields = {list_field("rows", &S::rows), list_field("tombstones", &S::tombstones)};
  return read_record(n, "FactsWireSection", fields);
}

Read<records_sync::PostingsWireSection> read_postings(const Node& n) {
  using S = records_sync::PostingsWireSection;
  static const std::vector<Field<S>> fields = {list_field("postings", &S::postings),
                                               list_field("documents", &S::documents),
                                               list_field("tombstones", &S::tombstones)};
  return read_record(n, "PostingsWireSection", fields);
}

Read<records_sync::ProvenanceWireSection> read_provenance(const Node& n) {
  using S = records_sync::ProvenanceWireSection;
  static const std::vector<Field<S>> fields = {list_field("rows", &S::rows)};
  return read_record(n, "ProvenanceWireSection", fields);
}

// Parses the whole body, reads it with `read`, then refuses anything after it.
template <typename T>
std::expected<T, std::string> read_body(std::string_view json, const std::function<Read<T>(const Node&)>& read) {
  Parser parser(json);
  auto node = parser.value();
  if (!node) return std::unexpected(render(node.error()));
  auto record = read(*node);
  if (!record) return std::unexpected(render(record.error()));
  if (auto end = parser.end(); !end) return std::unexpected(render(end.error()));
  return std::move(*record);
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Json json_list(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& v : items) out.push_back(v);
  return out;
}

}  // namespace

Json WireEntry::to_json() const {
  Json out = Json::object();
  out["relative_path"] = relative_path;
  out["content_hash"] = content_hash;
  out["deleted"] = deleted;
  out["timestamp"] = timestamp;
  if (size) out["size"] = *size;
  return out;
}

std::string write_manifest_answer(const std::vector<WireEntry>& entries) {
  // Written field by field, the same text as dumping to_json() of each: a
  // value tree per entry made most of the cost of serving a large manifest.
  std::string out = "[";
  for (const auto& e : entries) {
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

std::expected<std::vector<WireEntry>, std::string> read_manifest_answer(std::string_view json) {
  // Entry by entry: a manifest of a hundred thousand files would otherwise
  // stand whole as a tree of values beside its entries.
  Parser parser(json);
  std::vector<WireEntry> out;
  // As for every answer, a fault of the JSON text is named before a record
  // that does not read, and that before text after the value.
  std::optional<Failure> refused;
  auto parsed = parser.each_element(
      [&](const Node& e) -> Read<void> {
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
        refused = invalid_type(n, "a sequence").error();
        return {};
      });
  if (!parsed) return std::unexpected(render(parsed.error()));
  if (refused) return std::unexpected(render(*refused));
  if (auto end = parser.end(); !end) return std::unexpected(render(end.error()));
  out.shrink_to_fit();
  return out;
}

namespace records_sync {

Json to_json(const WirePayload& payload) {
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
  return out;
}

std::string write_payload(const WirePayload& payload) { return util::dump_json(to_json(payload)); }

std::expected<WirePayload, std::string> read_payload(std::string_view json) {
  static const std::vector<Field<WirePayload>> fields = {
      section_field<WirePayload, FactsWireSection>("facts", &WirePayload::facts, read_facts),
      section_field<WirePayload, PostingsWireSection>("postings", &WirePayload::postings, read_postings),
      section_field<WirePayload, ProvenanceWireSection>("provenance", &WirePayload::provenance, read_provenance),
  };
  return read_body<WirePayload>(json, [](const Node& n) { return read_record(n, "WirePayload", fields); });
}

}  // namespace records_sync

namespace task_sync {

Json to_json(const WirePayload& payload) {
  Json out = Json::object();
  out["tasks"] = json_list(payload.tasks);
  out["tombstones"] = json_list(payload.tombstones);
  out["outcomes"] = json_list(payload.outcomes);
  return out;
}

std::string write_payload(const WirePayload& payload) { return util::dump_json(to_json(payload)); }

std::expected<WirePayload, std::string> read_payload(std::string_view json) {
  static const std::vector<Field<WirePayload>> fields = {list_field("tasks", &WirePayload::tasks),
                                                         list_field("tombstones", &WirePayload::tombstones),
                                                         list_field("outcomes", &WirePayload::outcomes)};
  return read_body<WirePayload>(json, [](const Node& n) { return read_record(n, "WirePayload", fields); });
}

}  // namespace task_sync

Json SyncStats::to_json() const {
  Json out = Json::object();
  out["downloaded"] = string_list(downloaded);
  out["deleted"] = string_list(deleted);
  out["unchanged"] = unchanged;
  out["conflicts"] = string_list(conflicts);
  out["conflict_backups"] = string_list(conflict_backups);
  out["failed"] = string_list(failed);
  return out;
}

Json TaskSyncStats::to_json() const {
  Json out = Json::object();
  out["tasks_inserted"] = string_list(tasks_inserted);
  out["tasks_updated"] = string_list(tasks_updated);
  out["tasks_deleted"] = string_list(tasks_deleted);
  out["conflicts"] = string_list(conflicts);
  out["conflict_backups"] = string_list(conflict_backups);
  out["outcomes_inserted"] = outcomes_inserted;
  out["skipped_untitled"] = skipped_untitled;
  out["folded_duplicate_occurrences"] = folded_duplicate_occurrences;
  return out;
}

Json RecordsSyncStats::to_json() const {
  Json out = Json::object();
  out["facts_inserted"] = facts_inserted;
  out["facts_updated"] = facts_updated;
  out["facts_deleted"] = facts_deleted;
  out["facts_status_changed"] = facts_status_changed;
  out["fact_conflicts"] = fact_conflicts;
  out["disputes_created"] = disputes_created;
  out["postings_inserted"] = postings_inserted;
  out["postings_updated"] = postings_updated;
  out["postings_deleted"] = postings_deleted;
  out["posting_conflicts"] = posting_conflicts;
  out["provenance_updated"] = provenance_updated;
  Json details = Json::array();
  for (const auto& c : conflict_details) details.push_back(c.to_json());
  out["conflict_details"] = std::move(details);
  return out;
}

}  // namespace device_sync
