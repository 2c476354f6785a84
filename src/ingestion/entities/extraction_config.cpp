#include "ingestion/entities/extraction_config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/known_folders.hpp"
#include "util/console.hpp"
#include "util/json.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

// ---------------------------------------------------------------------------
// A JSON reader that keeps every object member (repeats included) and where
// each value ends, so the record reader can name the line and column of a
// fault.

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

std::string at(Position p) { return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column); }

struct Node {
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;  // a string's value, or a number's literal
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Position> key_ends;  // the closing quote of each member's key
  Position end;                    // the value's last character
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::expected<Node, std::string> read_document() {
    skip_white_space();
    if (done()) return fail("EOF while parsing a value");
    auto value = read_value();
    if (!value) return value;
    skip_white_space();
    if (!done()) {
      advance();
      return fail("trailing characters");
    }
    return value;
  }

 private:
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  char advance() {
    const char c = text_[pos_++];
    if (c == '\n') {
      ++here_.line;
      here_.column = 0;
    } else {
      ++here_.column;
    }
    return c;
  }
  std::unexpected<std::string> fail(const std::string& message) const { return std::unexpected(message + at(here_)); }
  void skip_white_space() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  bool take_word(std::string_view word) {
    for (const char c : word) {
      if (done()) return false;
      if (advance() != c) return false;
    }
    return true;
  }

  std::expected<Node, std::string> read_value() {
    if (depth_ > 128) return fail("recursion limit exceeded");
    Node node;
    const char c = peek();
    if (c == 'n' || c == 't' || c == 'f') {
      const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (!take_word(word)) return fail(done() ? "EOF while parsing a value" : "expected ident");
      node.kind = c == 'n' ? Node::Kind::Null : Node::Kind::Bool;
      node.boolean = c == 't';
    } else if (c == '"') {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      node.kind = Node::Kind::String;
      node.text = std::move(*s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto rc = read_number(node);
      if (!rc) return std::unexpected(rc.error());
    } else if (c == '[') {
      advance();
      ++depth_;
      node.kind = Node::Kind::Array;
      skip_white_space();
      if (!done() && peek() == ']') {
        advance();
      } else {
        for (;;) {
          skip_white_space();
          if (done()) return fail("EOF while parsing a list");
          auto item = read_value();
          if (!item) return item;
          node.items.push_back(std::move(*item));
          skip_white_space();
          if (done()) return fail("EOF while parsing a list");
          const char next = advance();
          if (next == ']') break;
          if (next != ',') return fail("expected `,` or `]`");
        }
      }
      --depth_;
    } else if (c == '{') {
      advance();
      ++depth_;
      node.kind = Node::Kind::Object;
      skip_white_space();
      if (!done() && peek() == '}') {
        advance();
      } else {
        for (;;) {
          skip_white_space();
          if (done()) return fail("EOF while parsing an object");
          if (peek() != '"') {
            advance();
            return fail("key must be a string");
          }
          auto key = read_string();
          if (!key) return std::unexpected(key.error());
          node.key_ends.push_back(here_);
          skip_white_space();
          if (done()) return fail("EOF while parsing an object");
          if (advance() != ':') return fail("expected `:`");
          skip_white_space();
          if (done()) return fail("EOF while parsing a value");
          auto value = read_value();
          if (!value) return value;
          node.members.emplace_back(std::move(*key), std::move(*value));
          skip_white_space();
          if (done()) return fail("EOF while parsing an object");
          const char next = advance();
          if (next == '}') break;
          if (next != ',') return fail("expected `,` or `}`");
        }
      }
      --depth_;
    } else {
      advance();
      return fail("expected value");
    }
    node.end = here_;
    return node;
  }

  std::expected<std::string, std::string> read_string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (done()) return fail("EOF while parsing a string");
      const char c = advance();
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (done()) return fail("EOF while parsing a string");
      switch (const char e = advance()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = read_hex4();
          if (!unit) return std::unexpected(unit.error());
          char32_t cp = *unit;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take_word("\\u")) return fail("lone leading surrogate in hex escape");
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
          }
          util::append_utf8(out, cp);
          break;
        }
        default:
          (void)e;
          return fail("invalid escape");
      }
    }
  }

  std::expected<char32_t, std::string> read_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (done()) return fail("EOF while parsing a string");
      const char h = advance();
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<char32_t>(h - 'A' + 10);
      else return fail("invalid escape");
    }
    return value;
  }

  std::expected<void, std::string> read_number(Node& node) {
    const std::size_t start = pos_;
    bool integer = true;
    if (peek() == '-') advance();
    auto digits = [&] {
      std::size_t n = 0;
      while (!done() && peek() >= '0' && peek() <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    if (done()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (!done() && peek() == '.') {
      integer = false;
      advance();
      if (digits() == 0) return fail("invalid number");
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      advance();
      if (!done() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return fail("invalid number");
    }
    node.text = std::string(text_.substr(start, pos_ - start));
    node.kind = integer ? Node::Kind::Integer : Node::Kind::Float;
    node.number = std::strtod(node.text.c_str(), nullptr);
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Position here_;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// The record reader.

template <typename T>
using Read = std::expected<T, std::string>;

std::string unexpected_kind(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Integer: return "integer `" + node.text + "`";
    case Node::Kind::Float: return "floating point `" + util::format_double(node.number) + "`";
    case Node::Kind::String: return "string " + util::dump_json(util::Json(node.text));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const Node& node, const std::string& expected) {
  return std::unexpected("invalid type: " + unexpected_kind(node) + ", expected " + expected + at(node.end));
}

Read<std::string> read_string(const Node& node) {
  if (node.kind != Node::Kind::String) return invalid_type(node, "a string");
  return node.text;
}

Read<bool> read_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool) return invalid_type(node, "a boolean");
  return node.boolean;
}

Read<double> read_f64(const Node& node) {
  if (node.kind != Node::Kind::Integer && node.kind != Node::Kind::Float) return invalid_type(node, "f64");
  return node.number;
}

Read<std::vector<std::string>> read_strings(const Node& node) {
  if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : node.items) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// An optional field: null (or absent) leaves it unset.
template <typename T, typename F>
std::function<Read<void>(const Node&)> optional_into(std::optional<T>& slot, F reader) {
  return [&slot, reader](const Node& node) -> Read<void> {
    if (node.kind == Node::Kind::Null) {
      slot.reset();
      return {};
    }
    auto value = reader(node);
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
  };
}

template <typename T, typename F>
std::function<Read<void>(const Node&)> required_into(T& slot, F reader) {
  return [&slot, reader](const Node& node) -> Read<void> {
    auto value = reader(node);
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
  };
}

struct Field {
  const char* name;
  bool required;
  std::function<Read<void>(const Node&)> read;
};

// A record as an object (known keys once each, unknown keys ignored) or as an
// array of all its field values in order.
Read<void> read_record(const Node& node, const std::string& name, const std::vector<Field>& fields) {
  if (node.kind == Node::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < node.members.size(); ++m) {
      const auto& [key, value] = node.members[m];
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (key != fields[f].name) continue;
        if (seen[f]) return std::unexpected("duplicate field `" + key + "`" + at(node.key_ends[m]));
        seen[f] = true;
        if (auto rc = fields[f].read(value); !rc) return rc;
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!seen[f] && fields[f].required) {
        return std::unexpected(std::string("missing field `") + fields[f].name + "`" + at(node.end));
      }
    }
    return {};
  }
  if (node.kind == Node::Kind::Array) {
    const std::string expected = name + " with " + std::to_string(fields.size()) + " elements";
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f >= node.items.size()) {
        return std::unexpected("invalid length " + std::to_string(node.items.size()) + ", expected " + expected +
                               at(node.end));
      }
      if (auto rc = fields[f].read(node.items[f]); !rc) return rc;
    }
    if (node.items.size() > fields.size()) return std::unexpected("trailing characters" + at(node.end));
    return {};
  }
  return invalid_type(node, name);
}

template <typename T, typename F>
Read<std::vector<T>> read_list(const Node& node, F read_one) {
  if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
  std::vector<T> out;
  for (const auto& item : node.items) {
    T value;
    if (auto rc = read_one(item, value); !rc) return std::unexpected(rc.error());
    out.push_back(std::move(value));
  }
  return out;
}

Read<void> read_entity_type(const Node& node, EntityTypeConfig& t) {
  return read_record(node, "struct EntityTypeConfig",
                     {{"id", true, required_into(t.id, read_string)},
                      {"patterns", true, required_into(t.patterns, read_strings)},
                      {"examples", false, optional_into(t.examples, read_strings)},
                      {"extract_metadata", false, optional_into(t.extract_metadata, read_strings)}});
}

Read<void> read_relationship(const Node& node, RelationshipConfig& r) {
  return read_record(node, "struct RelationshipConfig",
                     {{"name", true, required_into(r.name, read_string)},
                      {"subject_type", true, required_into(r.subject_type, read_string)},
                      {"object_type", true, required_into(r.object_type, read_string)},
                      {"patterns", true, required_into(r.patterns, read_strings)}});
}

Read<void> read_settings(const Node& node, ExtractionSettings& s) {
  return read_record(node, "struct ExtractionSettings",
                     {{"fast_only", false, optional_into(s.fast_only, read_bool)},
                      {"llm_fallback", false, optional_into(s.llm_fallback, read_bool)},
                      {"llm_provider", false, optional_into(s.llm_provider, read_string)},
                      {"llm_endpoint", false, optional_into(s.llm_endpoint, read_string)},
                      {"llm_model", false, optional_into(s.llm_model, read_string)},
                      {"llm_api_key", false, optional_into(s.llm_api_key, read_string)},
                      {"llm_cost_limit", false, optional_into(s.llm_cost_limit, read_string)},
                      {"confidence_threshold", false, optional_into(s.confidence_threshold, read_f64)},
                      {"cache_extractions", false, optional_into(s.cache_extractions, read_bool)}});
}

// Entity types, relationships and settings of the built-in configuration.
constexpr std::string_view kDefaultConfig = R"({
  "entity_types": [
    {
      "id": "Person",
      "patterns": ["founder", "CEO", "VP", "manager", "lead", "engineer", "director", "head of", "worked at", "worked for", "my name is", "i am"],
      "examples": ["Mira Castell", "Tobias Renfield", "Anika Solberg"],
      "extract_metadata": ["name", "title", "company", "years"]
    },
    {
      "id": "Organization",
      "patterns": ["company", "startup", "firm", "corporation", "organization", "inc", "ltd", "corp", "labs", "studio"],
      "examples": ["Apple", "Google", "Microsoft", "Tesla", "OpenAI"],
      "extract_metadata": ["name", "founded_year", "industry", "location"]
    },
    {
      "id": "Skill",
      "patterns": ["expertise in", "skilled in", "proficient in", "experienced with", "knowledge of", "familiar with", "specializing in", "specialization"],
      "examples": ["Python", "Machine Learning", "Product Strategy", "Team Leadership"],
      "extract_metadata": ["skill_name", "years_experience", "proficiency_level"]
    },
    {
      "id": "Industry",
      "patterns": ["industry", "sector", "market", "business", "space"],
      "examples": ["Technology", "Healthcare", "Finance", "Gaming", "Automotive"],
      "extract_metadata": ["industry_name"]
    }
  ],
  "relationships": [
    {"name": "WORKS_FOR", "subject_type": "Person", "object_type": "Organization",
     "patterns": ["works at", "works for", "employed by", "joined", "worked at", "worked for", "leads at", "manages at"]},
    {"name": "WORKED_AT", "subject_type": "Person", "object_type": "Organization",
     "patterns": ["previously worked at", "formerly at", "worked at", "spent.*years at", "tenure at"]},
    {"name": "HAS_SKILL", "subject_type": "Person", "object_type": "Skill",
     "patterns": ["expertise in", "skilled in", "proficient in", "experienced with", "specializing in"]},
    {"name": "IS_IN", "subject_type": "Organization", "object_type": "Industry",
     "patterns": ["operates in", "is in the", "works in", "industry is", "sector is", "market segment"]},
    {"name": "COMPETES_WITH", "subject_type": "Organization", "object_type": "Organization",
     "patterns": ["competes with", "competitor to", "competes against", "rival", "in direct competition"]}
  ],
  "extraction_settings": {
    "fast_only": false,
    "llm_fallback": true,
    "llm_provider": "openai-compatible",
    "llm_endpoint": "http://localhost:1234/v1/chat/completions",
    "llm_model": "local-model",
    "llm_api_key": "",
    "llm_cost_limit": "$1.00",
    "confidence_threshold": 0.65,
    "cache_extractions": true
  }
}
)";

// An operating-system error in the form the load reports it.
std::string os_error(int code) { return util::errno_text(code) + " (os error " + std::to_string(code) + ")"; }

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(os_error(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error(errno != 0 ? errno : EIO));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(os_error(EIO));
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<EntityExtractionConfig, std::string> parse_extraction_config(std::string_view text) {
  auto document = JsonReader(text).read_document();
  if (!document) return std::unexpected(document.error());
  EntityExtractionConfig config;
  auto entity_types = [&](const Node& node) -> Read<void> {
    auto list = read_list<EntityTypeConfig>(node, read_entity_type);
    if (!list) return std::unexpected(list.error());
    config.entity_types = std::move(*list);
    return {};
  };
  auto relationships = [&](const Node& node) -> Read<void> {
    auto list = read_list<RelationshipConfig>(node, read_relationship);
    if (!list) return std::unexpected(list.error());
    config.relationships = std::move(*list);
    return {};
  };
  auto settings = [&](const Node& node) { return read_settings(node, config.extraction_settings); };
  auto rc = read_record(*document, "struct EntityExtractionConfig",
                        {{"entity_types", true, entity_types},
                         {"relationships", true, relationships},
                         {"extraction_settings", true, settings}});
  if (!rc) return std::unexpected(rc.error());
  return config;
}

std::string_view default_extraction_config_text() { return kDefaultConfig; }

std::vector<ConfigCandidate> extraction_config_candidates() {
  std::vector<ConfigCandidate> out;
  if (auto dir = platform::user_config_dir()) {
    out.push_back({(*dir / "velmorant" / "velmorant_config.json").string(), "OS config dir"});
  }
  std::string home_path = "~/.velmorant/config.json";
  const char* home = std::getenv("HOME");
  if (home == nullptr || !util::is_valid_utf8(home)) home = std::getenv("USERPROFILE");
  if (home != nullptr && util::is_valid_utf8(home)) {
    std::string replaced;
    for (const char c : home_path) {
      if (c == '~') {
        replaced += home;
      } else {
        replaced += c;
      }
    }
    home_path = std::move(replaced);
  }
  out.push_back({home_path, "~/.velmorant/"});
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back({(exe.parent_path() / "velmorant_config.json").string(), "executable dir"});
  }
  out.push_back({"velmorant_config.json", "CWD (legacy)"});
  return out;
}

std::expected<EntityExtractionConfig, std::string> load_extraction_config() {
  for (const auto& candidate : extraction_config_candidates()) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate.path, ec)) continue;
    util::console::out("Loading extraction config from: " + candidate.path + " (" + candidate.label + ")");
    auto text = read_text_file(candidate.path);
    if (!text) return std::unexpected(text.error());
    auto config = parse_extraction_config(*text);
    if (!config) return config;
    warn_unknown_relationship_types(*config);
    return config;
  }
  util::console::out("No user config found, using default schema");
  // The built-in schema never changes: it is parsed once per process.
  static const std::expected<EntityExtractionConfig, std::string> default_config =
      parse_extraction_config(kDefaultConfig);
  auto config = default_config;
  if (!config) return config;
  warn_unknown_relationship_types(*config);
  return config;
}

void warn_unknown_relationship_types(const EntityExtractionConfig& config) {
  auto known = [&](const std::string& type) {
    for (const auto& t : config.entity_types) {
      if (t.id == type) return true;
    }
    return false;
  };
  for (const auto& r : config.relationships) {
    if (!known(r.subject_type)) {
      util::console::err("Warning: Relationship " + r.name + " references unknown subject type: " + r.subject_type);
    }
    if (!known(r.object_type)) {
      util::console::err("Warning: Relationship " + r.name + " references unknown object type: " + r.object_type);
    }
  }
}

}  // namespace ingestion
