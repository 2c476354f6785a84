/*
 * Finds, reads and checks the entity-extraction configuration. Loading walks the candidate paths
 * in order and takes the first that exists, or else the built-in text; either way the text goes
 * through the same parser. The JSON is first parsed whole into a tree of nodes, then each record
 * is read through a table of fields whose readers write straight into the target structure. The
 * first error stops the read and travels up unchanged as a message with its position. A
 * configuration that parses is then tested for relationship ends naming undeclared types, which
 * only warns.
 */
#include "ingestion/entities/extraction_config.hpp"
#include "util/expected.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "util/console.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

using util::json_reader::Node;
using util::json_reader::Position;

// Begins with a space because it is appended directly to a finished message.
std::string at(Position p) { return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column); }

// ---------------------------------------------------------------------------
// The record reader.

template <typename T>
using Read = util::Expected<T, std::string>;

// A number written without fraction or exponent is named an integer here
// whatever its size.
bool written_as_integer(const Node& node) { return node.text.find_first_of(".eE") == std::string::npos; }

// Converts from the text as written, so an integer too large for a 64-bit type still gives a
// double, rounded to the nearest one.
double number_value(const Node& node) { return std::strtod(node.text.c_str(), nullptr); }

// Describes what was found, for the first half of a type error. The spelling of a number decides
// its name: 7 is an integer, while 7.0 and 7e0 are floating point. A string is written back as
// JSON, so quotes and line breaks inside it appear escaped and the message stays on one line.
std::string unexpected_kind(const Node& node) {
  if (node.is_number()) {
    if (written_as_integer(node)) return "integer `" + node.text + "`";
    return "floating point `" + util::format_double(number_value(node)) + "`";
  }
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int:
    case Node::Kind::Uint:
    case Node::Kind::Float: break;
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

// Takes integers as well, so a threshold written as 1 reads as 1.0; a number inside quotes is
// refused.
Read<double> read_f64(const Node& node) {
  if (!node.is_number()) return invalid_type(node, "f64");
  return number_value(node);
}

// Stops at the first item that is not a string, and the error carries that item's position rather
// than the list's. An empty list is accepted.
Read<std::vector<std::string>> read_strings(const Node& node) {
  if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : node.elements) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// An optional field: null (or absent) leaves it unset.
template <typename T, typename F>
std::function<Read<void>(const Node&)> optional_into(std::optional<T>& slot, F reader) {
  // The slot is held by reference, so the returned function must not outlive the structure it
  // fills. The slot is assigned only after a successful read; a failed one leaves it as it was.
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
  // Null gets no special treatment here and reaches the reader, so a required key written as null
  // fails with a type error instead of counting as missing. The slot is held by reference, as in
  // optional_into.
  return [&slot, reader](const Node& node) -> Read<void> {
    auto value = reader(node);
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return {};
  };
}

// One row of a record's table. The order of rows matters: it is the order of values when the
// record is written as an array, and it decides which missing field is reported first.
struct Field {
  const char* name;
  bool required;
  std::function<Read<void>(const Node&)> read;
};

// A record as an object (known keys once each, unknown keys ignored) or as an
// array of all its field values in order.
Read<void> read_record(const Node& node, const std::string& name, const std::vector<Field>& fields) {
  if (node.kind == Node::Kind::Object) {
    // Tracks table fields, not keys, so an unknown key may occur repeatedly without an error.
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < node.keys.size(); ++m) {
      const auto& key = node.keys[m];
      const auto& value = node.elements[m];
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (key != fields[f].name) continue;
        // Tested before the value is read, so a repeated key is reported as a duplicate even when
        // its second value also has the wrong type.
        if (seen[f]) return std::unexpected("duplicate field `" + key + "`" + at(node.key_ends[m]));
        seen[f] = true;
        // Values are read in document order and the first failure returns at once, so a bad value
        // is reported in preference to a field missing elsewhere in the record.
        if (auto rc = fields[f].read(value); !rc) return rc;
        break;
      }
    }
    // Runs only after all keys were read, since a field may stand anywhere in the object. An
    // entity type written as {} is reported as missing "id", the first required row, at the
    // position where the object ends.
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
      // The array form has no absent fields: optional ones need a null in their place. An entity
      // type written as ["Person", ["CEO"]] fails with "invalid length 2, expected struct
      // EntityTypeConfig with 4 elements".
      if (f >= node.elements.size()) {
        return std::unexpected("invalid length " + std::to_string(node.elements.size()) + ", expected " + expected +
                               at(node.end));
      }
      if (auto rc = fields[f].read(node.elements[f]); !rc) return rc;
    }
    // Surplus values are noticed only after all the fields were read, so a wrong type among the
    // first values is reported first.
    if (node.elements.size() > fields.size()) return std::unexpected("trailing characters" + at(node.end));
    return {};
  }
  return invalid_type(node, name);
}

// Builds each item in a fresh default value that read_one fills in place. One failing item fails
// the whole list, and the items read before it are dropped.
template <typename T, typename F>
Read<std::vector<T>> read_list(const Node& node, F read_one) {
  if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
  std::vector<T> out;
  for (const auto& item : node.elements) {
    T value;
    if (auto rc = read_one(item, value); !rc) return std::unexpected(rc.error());
    out.push_back(std::move(value));
  }
  return out;
}

// The table is built anew for each call because its readers refer to the fields of this particular
// t. Adding a field here also lengthens the array form, which then needs one value more.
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

// No field is required, so {} is a valid settings object and leaves them all unset. The array form
// still needs all nine values, with null for those not set.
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

// Invalid UTF-8 gets its own message, as it is a matter of content; other failures are reported
// with the system's text and the error number.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto text = platform::read_utf8_file(path);
  if (text) return std::move(*text);
  if (text.error() == std::errc::illegal_byte_sequence) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::unexpected(os_error(text.error().value()));
}

}  // namespace

std::expected<EntityExtractionConfig, std::string> parse_extraction_config(std::string_view text) {
  // The text is checked whole before any record is read.
  util::json_reader::Parser parser(text);
  auto document = parser.value();
  if (!document) return std::unexpected(util::json_reader::render(document.error()));
  if (auto end = parser.end(); !end) return std::unexpected(util::json_reader::render(end.error()));
  // The readers below fill this local through references. It is returned only when the whole
  // record was read, so a caller sees no half-filled configuration.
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
  // The top level uses the same record reader, so an array of the three values in this order is
  // accepted as well as an object. All three keys are required, but the lists may be empty.
  auto rc = read_record(*document, "struct EntityExtractionConfig",
                        {{"entity_types", true, entity_types},
                         {"relationships", true, relationships},
                         {"extraction_settings", true, settings}});
  if (!rc) return std::unexpected(rc.error());
  return config;
}

std::string_view default_extraction_config_text() { return kDefaultConfig; }

// Only builds the list; whether a path exists is tested by the loader. Places that cannot be
// determined are left out, so the result has two to four entries.
std::vector<ConfigCandidate> extraction_config_candidates() {
  std::vector<ConfigCandidate> out;
  if (auto dir = platform::user_config_dir()) {
    out.push_back({(*dir / "velmorant" / "velmorant_config.json").string(), "OS config dir"});
  }
  // If neither variable gives a usable home folder, this text stays as it is. The file system does
  // not expand the tilde, so it then names a folder called "~" below the working directory.
  std::string home_path = "~/.velmorant/config.json";
  const char* home = std::getenv("HOME");
  // A HOME that is set but not valid UTF-8 counts as unset, and USERPROFILE has to pass the same
  // test.
  if (home == nullptr || !util::is_valid_utf8(home)) home = std::getenv("USERPROFILE");
  if (home != nullptr && util::is_valid_utf8(home)) {
    std::string replaced;
    // Building a second string keeps a tilde inside the home path itself from being replaced
    // again. With HOME=/home/user the result is /home/user/.velmorant/config.json.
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
  // On Linux this link points to the running program. The overload with an error code does not
  // throw when the link cannot be read; the candidate is then skipped.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back({(exe.parent_path() / "velmorant_config.json").string(), "executable dir"});
  }
  // A relative path, resolved against the working directory at the time of loading and tried last.
  out.push_back({"velmorant_config.json", "CWD (legacy)"});
  return out;
}

// The first existing candidate decides. If it cannot be read or parsed, its error is returned and
// neither the later candidates nor the built-in text are tried, so a mistake in a user's file is
// not hidden by another configuration.
std::expected<EntityExtractionConfig, std::string> load_extraction_config() {
  for (const auto& candidate : extraction_config_candidates()) {
    std::error_code ec;
    // With an error code, exists gives false when the path cannot be examined, so such a candidate
    // is passed over like an absent one.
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
  // A copy, so the caller can change its configuration without touching the one shared by later
  // loads. The warnings below run on every load, although the parse does not.
  auto config = default_config;
  if (!config) return config;
  warn_unknown_relationship_types(*config);
  return config;
}

// Ids are compared exactly, including case, and both ends are tested, so one relationship can
// cause two lines. It is no error: the rule-based extraction finds no entity of an undeclared type
// and therefore creates no such relationship.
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
