/*
 * Turns the profile entity's JSON into the text of profile.md and writes it if it changed. The
 * fixed fields come first, then the other text fields of the metadata, then the hint lines, all
 * inside the front matter; the "about" text becomes the body. sync_profile_file reads the same
 * layout back, so the two must change together.
 */
#include "mirrors/profile.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "mirrors/front_matter.hpp"
#include "util/yaml.hpp"

namespace mirrors {

namespace {

// These lines go inside the YAML block, so each must start with '#' to be skipped as a comment
// when the file is read back.
constexpr const char* kCommentLines[] = {
    "# Velmorant uses this file to know who you are — connected agents read it",
    "# before answering questions about you. `role` and `focus_areas` are",
    "# suggestions; add any other field you want. Write freely below about",
    "# yourself, then save — Velmorant picks up the change automatically.",
};

std::string string_or(const util::Json& object, const char* key, std::string fallback) {
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

std::expected<std::string, std::string> write_profile_file(const std::string& vault_root, const util::Json& entity) {
  const std::filesystem::path path = std::filesystem::path(vault_root) / "profile.md";
  const std::string display_name = string_or(entity, "display_name", "My Profile");
  util::Json metadata = util::Json::object();
  if (auto it = entity.find("metadata"); it != entity.end() && it->is_object()) metadata = *it;
  const std::string about = string_or(metadata, "about", "");

  std::vector<std::string> lines;
  lines.push_back("type: User_Profile");
  lines.push_back("display_name: " + markdown_text(display_name));
  lines.push_back("role: " + markdown_text(string_or(metadata, "role", "")));
  lines.push_back("focus_areas: " + markdown_text(string_or(metadata, "focus_areas", "")));
  for (const auto& [key, value] : metadata.items()) {
    // Values that are not texts are left out of the file. A metadata key named type or
    // display_name is not skipped here and repeats a line above; the reader keeps the first
    // display_name, so the fixed lines must stay ahead of this loop.
    if (!value.is_string() || key == "role" || key == "about" || key == "focus_areas") continue;
    lines.push_back(util::yaml::mirror_key(key) + ": " + markdown_text(value.get_ref<const std::string&>()));
  }
  lines.emplace_back();
  for (const char* comment : kCommentLines) lines.emplace_back(comment);

  std::string yaml;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) yaml += '\n';
    yaml += lines[i];
  }
  // sync_profile_file compares the body with this exact placeholder; if the two texts differed,
  // the placeholder would be stored as the user's "about".
  std::string text = mirrors::join_front_matter(yaml, about.empty() ? "(Nothing written yet.)" : about);
  text += '\n';

  if (auto written = mirrors::write_file_if_changed(path, text); !written) {
    return std::unexpected("Failed to write profile file: " + written.error());
  }
  return path.string();
}

}  // namespace mirrors
