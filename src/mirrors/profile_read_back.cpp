#include "mirrors/profile_read_back.hpp"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/graph/profile.hpp"
#include "mirrors/front_matter.hpp"
#include "platform/vault_data_changed.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"
#include "vault/regular_file.hpp"

namespace mirrors {

namespace {

// A key as text: a scalar's text, "null" for an empty or null key; nothing
// for a sequence or mapping used as a key.
std::optional<std::string> key_text(const util::yaml::Node& key) {
  using Kind = util::yaml::Node::Kind;
  if (key.kind == Kind::Scalar) return key.value;
  if (key.kind == Kind::Empty || key.kind == Kind::Null) return std::string("null");
  return std::nullopt;
}

// A YAML node as JSON: plain scalars resolve as in the YAML core schema,
// quoted ones stay texts.
util::Json profile_value(const util::yaml::Node& node) {
  using Kind = util::yaml::Node::Kind;
  switch (node.kind) {
    case Kind::Empty:
    case Kind::Null:
      return nullptr;
    case Kind::Sequence: {
      util::Json out = util::Json::array();
      for (const auto& item : node.items) out.push_back(profile_value(item));
      return out;
    }
    case Kind::Mapping: {
      util::Json out = util::Json::object();
      for (const auto& [key, value] : node.entries) {
        auto name = key_text(key);
        if (!name) return nullptr;
        out[*name] = profile_value(value);
      }
      return out;
    }
    case Kind::Scalar:
      break;
  }
  const std::string& text = node.value;
  if (!node.plain) return text;  // quoted or explicitly tagged
  if (text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (auto parsed = util::parse_json(text); parsed && parsed->is_number()) return *parsed;
  return text;
}

bool is_blank_text(const util::Json& value) {
  return value.is_string() && util::trim(value.get_ref<const std::string&>()).empty();
}

}  // namespace

void sync_profile_file(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app) {
  // A regular file only: a FIFO named profile.md would block the reader for good.
  auto read = vault::read_regular_file(path);
  if (!read) {
    util::console::err("Could not read profile.md: cannot open " + path);
    return;
  }
  const std::string& text = *read;
  if (!util::is_valid_utf8(text)) {
    util::console::err("Could not read profile.md: stream did not contain valid UTF-8");
    return;
  }
  const auto front = mirrors::split_front_matter(text);
  if (!front) return;

  // The bounded reader: aliases and nesting in a hand-edited file must not
  // grow without limit.
  auto root = util::yaml::parse(front->yaml);
  if (!root) {
    util::console::err("Could not read profile.md: " + root.error());
    return;
  }
  if (root->kind != util::yaml::Node::Kind::Mapping) return;

  std::optional<std::string> display_name;
  bool display_name_seen = false;
  std::set<std::string> seen;
  util::Json metadata = util::Json::object();
  for (const auto& [key_node, value_node] : root->entries) {
    const auto key = key_text(key_node);
    if (!key) return;
    // The writer may repeat type and display_name when the metadata holds
    // them too: type is ignored, the first display_name wins.
    if (*key == "type") continue;
    if (*key == "display_name") {
      if (display_name_seen) continue;
      display_name_seen = true;
      const util::Json value = profile_value(value_node);
      if (value.is_string() && !is_blank_text(value))
        display_name = std::string(util::trim(value.get_ref<const std::string&>()));
      continue;
    }
    if (!seen.insert(*key).second) return;  // any other repeated key: malformed
    util::Json value = profile_value(value_node);
    if (value.is_null() || is_blank_text(value)) continue;
    metadata[*key] = std::move(value);
  }
  const std::string_view body = util::trim(front->body);
  if (!body.empty() && body != "(Nothing written yet.)") metadata["about"] = std::string(body);

  if (auto updated = db::update_profile_entity(db_path, display_name, metadata); !updated) {
    util::console::err("Failed to sync profile.md: " + db::fmt_db_error_redacted(updated.error()));
    return;
  }
  util::console::out("Synced profile.md into the profile entity");
  if (app)
    platform::emit_vault_data_changed(*app, {"entities"}, "profile_file_sync", "Profile updated from profile.md");
}

}  // namespace mirrors
