/*
 * Turns concept files, a YAML front matter block followed by a Markdown body, into records, and
 * writes entities back as such files. Reading runs through sync_okf_concept, which derives the id
 * from the path, splits the text, parses the front matter strictly and scans the body for links.
 * Writing runs through write_okf_concept, which checks the id, keeps the body of an existing file,
 * rebuilds the front matter from its arguments and takes a backup before replacing the file. The
 * YAML helpers report faults as plain strings, and sync_okf_concept gives them their error kind.
 */
#include "mirrors/concepts.hpp"

#include <set>

#include <fmt/format.h>

#include "mirrors/backup_copy.hpp"
#include "mirrors/front_matter.hpp"
#include "platform/secure_file.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace mirrors::okf_sync {

namespace fs = std::filesystem;
namespace yaml = util::yaml;
using yaml::Node;

std::string to_string(const OkfError& error) {
  switch (error.kind) {
    case OkfError::Kind::Yaml:
      return "YAML parsing failed: " + error.message;
    case OkfError::Kind::Markdown:
      return "Markdown parsing failed: " + error.message;
    case OkfError::Kind::Io:
      return "File I/O error: " + error.message;
    case OkfError::Kind::InvalidStructure:
      return "Invalid OKF structure: " + error.message;
    case OkfError::Kind::Backup:
      return "Failed to back up existing file before overwrite: " + error.message;
  }
  // Reached only by a kind value outside the cases above, which then gets its bare message without
  // a prefix.
  return error.message;
}

namespace {

OkfError structure_error(std::string message) { return {OkfError::Kind::InvalidStructure, std::move(message)}; }

}  // namespace

OkfResult<std::pair<std::string, std::string>> split_frontmatter(std::string_view text) {
  auto parts = mirrors::split_front_matter(text);
  // Two messages cover the faults: NoOpening has its own, and whatever else the splitter reports
  // counts as a missing closing delimiter.
  if (!parts) {
    return std::unexpected(structure_error(parts.error() == mirrors::FrontMatterFault::NoOpening
                                               ? "Missing YAML frontmatter delimiter"
                                               : "Missing closing frontmatter delimiter"));
  }
  // The order matters to callers: first is the YAML text, second the body.
  return std::pair{std::move(parts->yaml), std::move(parts->body)};
}

// ---------------------------------------------------------------------------
// Front matter record.

namespace {

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Empty:
    case Node::Kind::Null:
      return "unit value";
    case Node::Kind::Sequence:
      return "sequence";
    case Node::Kind::Mapping:
      return "map";
    case Node::Kind::Scalar: {
      // The JSON conversion decides which type a scalar is reported as, so the message names the
      // value as YAML typing sees it and not simply as text.
      const util::Json v = yaml::to_json(node);
      if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
      if (v.is_number_integer() || v.is_number_unsigned()) return fmt::format("integer `{}`", v.dump());
      // Uses the node's own text and not the converted number, so the message does not depend on
      // how a double is printed.
      if (v.is_number_float()) return fmt::format("floating point `{}`", node.value);
      if (v.is_null()) return "unit value";
      return fmt::format("string \"{}\"", node.value);
    }
  }
  return "value";
}

// The position is appended with no separator, so the text from yaml::position has to bring its
// own.
std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", describe(node), expected, yaml::position(node));
}

// Tests only the node kind and does no type conversion, so a plain scalar such as 2024 is accepted
// and gives the string "2024".
[[nodiscard]] std::expected<std::string, std::string> read_text(const Node& node) {
  if (node.kind != Node::Kind::Scalar) return std::unexpected(invalid_type(node, "a string"));
  return node.value;
}

[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_text(const Node& node) {
  // "title: null" and a bare "title:" both mean no value, the same result as leaving the key out.
  if (node.kind == Node::Kind::Null || node.kind == Node::Kind::Empty) return std::optional<std::string>{};
  auto text = read_text(node);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A sequence, or nothing after the colon; explicit null and single values fail.
[[nodiscard]] std::expected<const std::vector<Node>*, std::string> read_sequence(const Node& node) {
  // Static because its address is returned. The other pointer returned below leads into the node
  // itself, so callers may use it only while the parsed tree lives.
  static const std::vector<Node> kNone;
  if (node.kind == Node::Kind::Empty) return &kNone;
  if (node.kind != Node::Kind::Sequence) return std::unexpected(invalid_type(node, "a sequence"));
  return &node.items;
}

[[nodiscard]] std::expected<OkfResource, std::string> read_resource(const Node& node) {
  if (node.kind != Node::Kind::Mapping) return std::unexpected(invalid_type(node, "struct OkfResource"));
  OkfResource resource;
  std::set<std::string> seen;
  bool has_url = false;
  for (const auto& [key, value] : node.entries) {
    // A key that is not a scalar gets the empty name, which matches no field, so it is dropped
    // like an unknown key.
    const std::string name = key.kind == Node::Kind::Scalar ? key.value : std::string();
    if (name != "url" && name != "type" && name != "description") continue;  // other keys are dropped
    // Only the three known names get this far, so a repeated unknown key is no error.
    if (!seen.insert(name).second)
      return std::unexpected(fmt::format("duplicate field `{}`{}", name, yaml::position(key)));
    if (name == "url") {
      auto url = read_text(value);
      if (!url) return std::unexpected(url.error());
      resource.url = std::move(*url);
      has_url = true;
    } else {
      auto text = read_optional_text(value);
      if (!text) return std::unexpected(text.error());
      (name == "type" ? resource.type : resource.description) = std::move(*text);
    }
  }
  // The flag records that the key was present, not that it had content: an empty quoted url is
  // accepted, a missing one is not.
  if (!has_url) return std::unexpected(fmt::format("missing field `url`{}", yaml::position(node)));
  return resource;
}

}  // namespace

std::expected<OkfFrontmatter, std::string> parse_frontmatter(std::string_view yaml) {
  auto parsed = yaml::parse(yaml);
  if (!parsed) return std::unexpected(parsed.error());
  const Node& root = *parsed;
  // Static so that the reference taken below stays valid for the whole call.
  static const Node kEmptyMapping = [] {
    Node n;
    n.kind = Node::Kind::Mapping;
    return n;
  }();
  // An empty document is read as a mapping without entries, so it fails further down with "missing
  // field `type`" instead of a type mismatch.
  const bool empty_document = root.kind == Node::Kind::Empty || root.kind == Node::Kind::Null ||
                              (root.kind == Node::Kind::Scalar && root.value.empty());
  const Node& mapping = empty_document ? kEmptyMapping : root;
  if (mapping.kind != Node::Kind::Mapping) return std::unexpected(invalid_type(root, "struct OkfFrontmatter"));

  OkfFrontmatter fm;
  std::set<std::string> seen;
  bool has_type = false;
  for (const auto& [key, value] : mapping.entries) {
    // A key that is not a scalar is named by its JSON text, which keeps its value among the extra
    // entries instead of losing it.
    const std::string name = key.kind == Node::Kind::Scalar ? key.value : util::dump_json(yaml::to_json(key));
    const bool known =
        name == "type" || name == "title" || name == "description" || name == "tags" || name == "resource";
    if (!known) {
      // A repeated extra key keeps its first position and takes the last value.
      fm.extra[name] = yaml::to_json(value);
      continue;
    }
    // Known fields may appear once only, unlike extra keys, where the last value wins.
    if (!seen.insert(name).second)
      return std::unexpected(fmt::format("duplicate field `{}`{}", name, yaml::position(key)));
    if (name == "type") {
      auto text = read_text(value);
      if (!text) return std::unexpected(text.error());
      fm.type = std::move(*text);
      has_type = true;
    } else if (name == "title" || name == "description") {
      auto text = read_optional_text(value);
      if (!text) return std::unexpected(text.error());
      (name == "title" ? fm.title : fm.description) = std::move(*text);
    } else if (name == "tags") {
      // A bare "tags:" gives an empty list, while "tags: a" fails because a single value is not a
      // sequence.
      auto items = read_sequence(value);
      if (!items) return std::unexpected(items.error());
      for (const Node& item : **items) {
        auto text = read_text(item);
        if (!text) return std::unexpected(text.error());
        fm.tags.push_back(std::move(*text));
      }
    } else {
      auto items = read_sequence(value);
      if (!items) return std::unexpected(items.error());
      for (const Node& item : **items) {
        auto resource = read_resource(item);
        // One bad entry fails the whole file; okf_resources_from_json, which reads entity
        // metadata, skips such entries instead.
        if (!resource) return std::unexpected(resource.error());
        fm.resource.push_back(std::move(*resource));
      }
    }
  }
  // Type is the one required field of the record. It may be an empty string, since only its
  // presence is tracked.
  if (!has_type) return std::unexpected(std::string("missing field `type`"));
  return fm;
}

std::string write_frontmatter(const OkfFrontmatter& fm) {
  // A missing value is passed on as JSON null, so its key still gets an entry; read_optional_text
  // takes null back as no value.
  auto optional_text = [](const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
  std::string out;
  yaml::write_entry("type", fm.type, 0, out);
  yaml::write_entry("title", optional_text(fm.title), 0, out);
  yaml::write_entry("description", optional_text(fm.description), 0, out);
  util::Json tags = util::Json::array();
  for (const auto& t : fm.tags) tags.push_back(t);
  yaml::write_entry("tags", tags, 0, out);
  util::Json resources = util::Json::array();
  for (const auto& r : fm.resource) {
    util::Json item = util::Json::object();
    item["url"] = r.url;
    item["type"] = optional_text(r.type);
    item["description"] = optional_text(r.description);
    resources.push_back(std::move(item));
  }
  yaml::write_entry("resource", resources, 0, out);
  // Extra keys follow at the top level beside the five known ones. They must not repeat a known
  // name, because parse_frontmatter would refuse the result as a duplicate field.
  if (fm.extra.is_object()) yaml::write_mapping(fm.extra, 0, out);
  return out;
}

// ---------------------------------------------------------------------------
// Links.

std::vector<OkfLink> scan_links(std::string_view body) {
  // One pass from left to right finds links of the form "[label](target)", with an optional
  // "{predicate=...}" directly after. Each branch moves n forward, so the loop ends on malformed
  // text too.
  std::vector<OkfLink> links;
  std::size_t n = 0;
  while (n < body.size()) {
    if (body[n] != '[') {
      ++n;
      continue;
    }
    const std::size_t open = n;
    const std::size_t mid = body.find("](", open + 1);
    const std::size_t next_open = body.find('[', open + 1);
    // A label cannot contain '[', so the scan restarts at the inner bracket. In "[a [b](c)" open
    // is 0, mid is 5 and next_open is 3, so the link found is "b" to "c".
    if (next_open != std::string_view::npos && (mid == std::string_view::npos || next_open < mid)) {
      n = next_open;
      continue;
    }
    // No further '[' exists at this point either, so the rest of the body is only walked to its
    // end.
    if (mid == std::string_view::npos) {
      n = open + 1;
      continue;
    }
    // The target ends at the first ')', so "[x](a(b))" gives the target "a(b".
    const std::size_t close = body.find(')', mid + 2);
    const std::size_t bracket_after = body.find('[', mid + 2);
    // A '[' before the closing parenthesis also abandons this link: "[a](b [c](d)" restarts at
    // position 6 and yields only "c" to "d".
    if (bracket_after != std::string_view::npos && (close == std::string_view::npos || bracket_after < close)) {
      n = bracket_after;
      continue;
    }
    if (close == std::string_view::npos) {
      n = open + 1;
      continue;
    }
    OkfLink link;
    // For "[A](b.md){predicate=uses}" open is 0, mid is 2 and close is 8: the label is the 1
    // character from position 1, the target the 4 characters from position 4, and the predicate is
    // "uses".
    link.label = std::string(body.substr(open + 1, mid - open - 1));
    link.target = std::string(body.substr(mid + 2, close - mid - 2));
    // The brace must touch the ')'. If it is unclosed or holds something else, the link is still
    // kept, without a predicate.
    if (close + 1 < body.size() && body[close + 1] == '{') {
      const std::size_t brace = body.find('}', close + 2);
      if (brace != std::string_view::npos) {
        const std::string_view inner = body.substr(close + 2, brace - close - 2);
        // The prefix is 10 characters long, which is where the cut below starts. Nothing after it
        // gives an empty predicate, not an absent one.
        if (inner.size() >= 10 && inner.starts_with("predicate="))
          link.predicate = std::string(util::trim(inner.substr(10)));
      }
    }
    links.push_back(std::move(link));
    // Continues after the ')' and not after the brace, so the brace text is scanned again as
    // ordinary text.
    n = close + 1;
  }
  return links;
}

// ---------------------------------------------------------------------------
// Reading a concept file.

OkfResult<OkfConcept> sync_okf_concept(const fs::path& file_path, const fs::path& watch_folder) {
  auto bytes = platform::read_file(file_path);
  if (!bytes) return std::unexpected(OkfError{OkfError::Kind::Io, bytes.error().message()});
  if (!util::is_valid_utf8(*bytes))
    return std::unexpected(OkfError{OkfError::Kind::Io, "stream did not contain valid UTF-8"});

  // Component-wise prefix test; no file-system look-up.
  const fs::path file = file_path.lexically_normal();
  // Normalizing both sides first resolves ".." in the text, so "/v/../x.md" becomes "/x.md" and is
  // refused for the root "/v". Whole components are compared, so "/v2/a.md" is not under "/v"
  // either.
  const fs::path root = watch_folder.lexically_normal();
  auto fit = file.begin();
  for (auto rit = root.begin(); rit != root.end(); ++rit) {
    if (rit->empty()) continue;  // a trailing separator
    if (fit == file.end() || *fit != *rit)
      return std::unexpected(structure_error("File not in bundle: " + file_path.string()));
    ++fit;
  }
  fs::path relative;
  for (; fit != file.end(); ++fit) relative /= *fit;
  // Nothing is left when the file path equals the watch folder itself, and an empty id must not
  // come out of this.
  if (relative.empty()) return std::unexpected(structure_error("File not in bundle: " + file_path.string()));
  // Removes only the last extension: "notes/a.b.md" gets the id "notes/a.b", and concept_file adds
  // ".md" again.
  relative.replace_extension();

  OkfConcept result;
  std::string id = relative.generic_string();
  for (char& c : id)
    if (c == '\\') c = '/';
  result.concept_id = std::move(id);

  auto parts = split_frontmatter(*bytes);
  if (!parts) return std::unexpected(parts.error());
  auto fm = parse_frontmatter(parts->first);
  // The parser returns only text, so the error kind is set here.
  if (!fm) return std::unexpected(OkfError{OkfError::Kind::Yaml, fm.error()});
  result.frontmatter = std::move(*fm);
  result.body = std::move(parts->second);
  // The body has already been moved out of parts, so the scan has to read result.body.
  result.links = scan_links(result.body);
  return result;
}

// ---------------------------------------------------------------------------
// Ids.

OkfResult<std::string> validate_concept_id(std::string_view id) {
  // Must come first, since front() below needs at least one character.
  if (id.empty()) return std::unexpected(structure_error("concept_id cannot be empty"));
  // The length is counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
  if (id.size() > 255)
    return std::unexpected(structure_error(fmt::format("concept_id too long ({} chars, max 255)", id.size())));
  // Besides hidden names this refuses ids that begin with "./" or "../".
  if (id.front() == '.') return std::unexpected(structure_error("concept_id cannot start with '.'"));
  // Backslashes are turned before the root and ".." tests, so "a\..\b" is refused just like
  // "a/../b".
  std::string normalized(id);
  for (char& c : normalized)
    if (c == '\\') c = '/';
  // Windows rules kept on purpose: a drive prefix ("C:", "c:rel"), a root or
  // a network prefix all make an id that is not relative.
  const bool drive =
      normalized.size() >= 2 && std::isalpha(static_cast<unsigned char>(normalized[0])) && normalized[1] == ':';
  if (normalized.front() == '/' || drive)
    return std::unexpected(structure_error(fmt::format("concept_id is not a relative path: {}", id)));
  // Only a component that is exactly ".." is refused, so "a..b" passes. Empty and "." components
  // pass too, and concept_file leaves them out.
  for (std::size_t start = 0; start <= normalized.size();) {
    const auto slash = normalized.find('/', start);
    const std::string_view part =
        std::string_view(normalized).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..")
      return std::unexpected(structure_error(fmt::format("concept_id contains a '..' component: {}", id)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (id.find('\n') != std::string_view::npos || id.find('\r') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return std::unexpected(structure_error("concept_id contains control characters"));
  // Callers need to build paths from this result and not from their input, which may still hold
  // backslashes.
  return normalized;
}

// Tells concept ids from ids that name a file: the id needs a '/', and its last component may have
// a dot only as its first character. "notes/a" passes, "notes/a.txt" and "a" do not, and
// "notes/.env" does.
bool concept_path_for_entity(std::string_view id) {
  if (id.find('/') == std::string_view::npos || id.ends_with(".md")) return false;
  const std::string_view last = id.substr(id.rfind('/') + 1);
  return last.size() <= 1 || last.find('.', 1) == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Resources and metadata.

namespace {

// Lenient, unlike read_resource: without a string url the entry is dropped, and a type or
// description that is not a string is left out, with no error.
std::optional<OkfResource> okf_resource_from_json(const util::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::nullopt;
  OkfResource r;
  r.url = url->get<std::string>();
  if (auto t = value.find("type"); t != value.end() && t->is_string()) r.type = t->get<std::string>();
  if (auto d = value.find("description"); d != value.end() && d->is_string()) r.description = d->get<std::string>();
  return r;
}

std::vector<OkfResource> okf_resources_from_json(const util::Json& array) {
  std::vector<OkfResource> out;
  if (!array.is_array()) return out;
  for (const auto& item : array)
    if (auto r = okf_resource_from_json(item)) out.push_back(std::move(*r));
  return out;
}

}  // namespace

// The JSON library finds this by its name and signature when util::Json is built from a resource.
// Absent fields are left out here, whereas write_frontmatter passes them as null.
void to_json(util::Json& json, const OkfResource& resource) {
  util::Json j = util::Json::object();
  j["url"] = resource.url;
  if (resource.type) j["type"] = *resource.type;
  if (resource.description) j["description"] = *resource.description;
  json = std::move(j);
}

// The list is stored under "resources" although the file's key is "resource"; write_okf_concept
// looks for the same plural name. The concept's type is not included, as the writer takes it as a
// separate argument.
util::Json concept_metadata(const OkfConcept& concept_record) {
  const OkfFrontmatter& fm = concept_record.frontmatter;
  util::Json meta = util::Json::object();
  if (fm.title) meta["title"] = *fm.title;
  if (fm.description) meta["description"] = *fm.description;
  if (!fm.tags.empty()) meta["tags"] = fm.tags;
  if (!fm.resource.empty()) {
    util::Json resources = util::Json::array();
    for (const auto& r : fm.resource) resources.push_back(util::Json(r));
    meta["resources"] = std::move(resources);
  }
  for (const auto& [key, value] : fm.extra.items()) meta[key] = value;
  return meta;
}

// ---------------------------------------------------------------------------
// Write-back.

namespace {

// Keys the front matter carries itself; copying them into the extra keys
// would write a second "type" or "resource" line that no reader accepts.
bool is_known_key(std::string_view key) {
  // "resources" is listed because its entries are already written as "resource"; as an extra key
  // they would appear twice in the file.
  return key == "type" || key == "title" || key == "description" || key == "tags" || key == "resource" ||
         key == "resources";
}

// Expects an id that passed validate_concept_id, because a ".." component would be joined like any
// other name.
fs::path concept_file(const fs::path& vault, const std::string& normalized_id) {
  fs::path path = vault;
  for (std::size_t start = 0; start <= normalized_id.size();) {
    const auto slash = normalized_id.find('/', start);
    const std::string part =
        normalized_id.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // "a//./b" becomes "a/b". The parts hold no '/', so none can be an absolute path, which would
    // replace the vault folder when joined.
    if (!part.empty() && part != ".") path /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Appends instead of replacing an extension, so the id "a.b" gives "a.b.md" and not "a.md".
  path += ".md";
  return path;
}

}  // namespace

OkfResult<void> write_okf_concept(const fs::path& vault_folder, std::string_view concept_id,
                                  std::string_view entity_type, std::string_view display_name,
                                  const std::optional<util::Json>& metadata) {
  auto id = validate_concept_id(concept_id);
  if (!id) return std::unexpected(id.error());
  const fs::path path = concept_file(vault_folder, *id);

  std::error_code ec;
  std::string body;
  if (fs::exists(path, ec)) {
    auto existing = sync_okf_concept(path, vault_folder);
    // An existing file that cannot be read or parsed stops the write here, before anything is
    // changed, because its body could not be carried over.
    if (!existing) return std::unexpected(existing.error());
    body = std::move(existing->body);
  } else {
    body = fmt::format("# {}\n\nThis concept was created via Velmorant MCP.", display_name);
  }

  // Only the body comes from the old file. The front matter is built anew from the arguments, so a
  // key that metadata does not hold is gone after the write.
  OkfFrontmatter fm;
  fm.type = std::string(entity_type);
  fm.title = std::string(display_name);
  if (metadata && metadata->is_object()) {
    const util::Json& meta = *metadata;
    // Metadata values of the wrong type are skipped without an error; in a mixed tags array the
    // strings are kept.
    if (auto d = meta.find("description"); d != meta.end() && d->is_string()) fm.description = d->get<std::string>();
    if (auto t = meta.find("tags"); t != meta.end() && t->is_array())
      for (const auto& tag : *t)
        if (tag.is_string()) fm.tags.push_back(tag.get<std::string>());
    if (auto r = meta.find("resources"); r != meta.end()) fm.resource = okf_resources_from_json(*r);
    for (const auto& [key, value] : meta.items())
      if (!is_known_key(key)) fm.extra[key] = value;
  }

  // Only the error code is tested, because create_directories also returns false when the folder
  // already exists.
  if (fs::create_directories(path.parent_path(), ec); ec)
    return std::unexpected(OkfError{OkfError::Kind::Io, ec.message()});
  const std::string content = mirrors::join_front_matter(write_frontmatter(fm), body);

  // Unchanged content ends the call before the backup: a needless copy would push an older one out
  // of the few that are kept.
  if (auto current = platform::read_file(path); current && *current == content) return {};
  // Has to run before the write, while the old content is still there, and a failed backup leaves
  // the file as it was. For a new file the result holds no path, which is still a success.
  auto backup = mirrors::backup_before_overwrite(vault_folder, path);
  if (!backup) return std::unexpected(OkfError{OkfError::Kind::Backup, to_string(backup.error())});
  if (auto written = platform::write_file_synced(path, content, platform::FileMode::Normal); !written)
    return std::unexpected(OkfError{OkfError::Kind::Io, written.error()});
  return {};
}

}  // namespace mirrors::okf_sync
