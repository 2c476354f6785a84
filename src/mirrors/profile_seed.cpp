/*
 * Puts profile.md in place at the top of the vault when nothing has that name. It first looks for
 * a Markdown file whose front matter marks it as a user profile and renames it back, which keeps
 * the user's edits. Only when none is found, or the rename fails, is a new file written from the
 * profile entity in the database.
 */
#include "mirrors/profile_seed.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "db/graph/entities.hpp"
#include "db/graph/profile.hpp"
#include "mirrors/front_matter.hpp"
#include "mirrors/profile.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace mirrors {

namespace {

namespace fs = std::filesystem;

// A top-level Markdown file whose front matter is a mapping with
// type: User_Profile, other than profile.md itself.
bool is_renamed_profile(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  const fs::path& path = entry.path();
  // The extension matches in any ASCII case, so "Me.MD" is a candidate too.
  if (!util::equals_ascii_ci(path.extension().string(), ".md")) return false;
  if (path.filename() == "profile.md") return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return false;
  auto front = mirrors::split_front_matter(text);
  if (!front) return false;
  const auto node = util::yaml::parse(front->yaml);
  if (!node || node->kind != util::yaml::Node::Kind::Mapping) return false;
  for (const auto& [key, value] : node->entries) {
    // The first "type" key decides, whatever later ones hold. Quoting does not matter, since only
    // the scalar's text is compared.
    if (key.kind != util::yaml::Node::Kind::Scalar || key.value != "type") continue;
    return value.kind == util::yaml::Node::Kind::Scalar && value.value == "User_Profile";
  }
  return false;
}

}  // namespace

void seed_profile_md(const std::string& vault_root, const std::string& db_path) {
  const fs::path target = fs::path(vault_root) / "profile.md";
  std::error_code ec;
  // symlink_status does not follow links, so even a link with a missing target counts as present
  // and is left alone.
  if (fs::exists(fs::symlink_status(target, ec))) return;

  fs::directory_iterator it(vault_root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!is_renamed_profile(*it)) continue;
      const fs::path found = it->path();
      std::error_code rename_error;
      fs::rename(found, target, rename_error);
      if (!rename_error) {
        util::console::out("Recovered profile.md — found it renamed to '" + found.string() +
                           "', restored the canonical filename");
        return;
      }
      util::console::err("Warning: found a renamed profile file at '" + found.string() +
                         "' but could not restore it: " + rename_error.message());
      // After a failed rename the search stops and the code below writes a fresh profile.md; the
      // renamed file stays where it is.
      break;
    }
  }

  auto entity = db::get_entity(db_path, db::kProfileEntityId);
  if (!entity) {
    util::console::err("Could not load profile entity to seed profile.md: " +
                       db::fmt_db_error_redacted(entity.error()));
    return;
  }
  // The lookup can succeed without finding an entity; then there is nothing to write and nothing
  // is printed.
  if (!*entity) return;
  if (auto written = mirrors::write_profile_file(vault_root, **entity); !written) {
    util::console::err("Warning: failed to seed profile.md: " + written.error());
  }
}

}  // namespace mirrors
