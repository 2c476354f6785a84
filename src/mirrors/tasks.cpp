/*
 * Builds the Markdown mirrors of tasks and outcomes, names their files, and writes and removes
 * them under "tasks" and "outcomes" in the vault. File names derive from titles, types and dates,
 * so they can change or coincide; the id in the front matter therefore decides whether a file may
 * be deleted. Writing a task saves the new file first and then clears the same task's files under
 * older names. Deleting a task rebuilds the possible names, removes the files that carry a
 * matching id, and drops the database entity of each path that is gone.
 */
#include "mirrors/tasks.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/graph/graph_links.hpp"
#include "mirrors/front_matter.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace mirrors {

namespace fs = std::filesystem;
using util::Json;

// Reduces an id to a short lower-case ASCII tag for file names. "task-3F2a-9b1C77" loses its
// prefix and hyphen and stops at eight characters, giving "3f2a9b1c". Two ids can share a tag, so
// a match on it does not prove which task a file belongs to.
std::string task_file_stem(std::string_view id) {
  std::string_view rest = id;
  if (rest.size() >= 5 && rest.starts_with("task-")) rest.remove_prefix(5);
  std::string stem;
  for (const char c : rest) {
    if (stem.size() == 8) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) stem += c;
    if (c >= 'A' && c <= 'Z') stem += static_cast<char>(c - 'A' + 'a');
  }
  // Fewer than four usable characters tell tasks apart poorly, so "task-a1" takes the first eight
  // hex digits of the hash of the whole id, prefix included. The same id gives the same stem each
  // time, which later searches rely on.
  if (stem.size() >= 4) return stem;
  return util::sha256_hex(id).substr(0, 8);
}

// "Pay rent" with id "task-3F2a9b1C" gives "pay_rent-3f2a9b1c.md". slugify turns hyphens into '_',
// so the only hyphen in the name is the one before the stem.
std::string task_file_name(std::string_view title, std::string_view id) {
  std::string slug = slugify(title);
  if (slug.empty()) slug = "task";
  return fmt::format("{}-{}.md", slug, task_file_stem(id));
}

namespace {

// A character no file name may hold, on this system or a synced one.
bool unsafe_in_name(char32_t c) {
  return c < 0x20 || c == 0x7f || c == U'\\' || c == U'/' || c == U':' || c == U'*' || c == U'?' || c == U'"' ||
         c == U'<' || c == U'>' || c == U'|';
}

// Works by code point and copies the original bytes of those it keeps, so multi-byte characters
// stay whole.
std::string safe_name_part(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (unsafe_in_name(cp)) {
      out += '_';
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

}  // namespace

// The writer and remove_task_files both call this, so a change to the scheme would make existing
// files impossible to find by name. The name holds no id, which is why removal compares the
// outcome_id inside the file.
std::string outcome_file_name(std::string_view outcome_type, std::string_view date) {
  std::string type = util::to_lower(outcome_type);
  std::ranges::replace(type, ' ', '_');
  std::string when;
  for (const char c : date) {
    // Dropping '-' and ':' and turning 'T' into '_' makes "09T14:30" into "09_1430".
    if (c == '-' || c == ':') continue;
    when += c == 'T' ? '_' : c;
  }
  std::string name = safe_name_part(type) + "_" + safe_name_part(when) + ".md";
  // A leading dot would hide the file (and "." or ".." would not be a file at all).
  if (name.starts_with('.')) name[0] = '_';
  return name;
}

namespace {

// A missing key, a value that is not a string and an `object` that is not an object all give the
// fallback; an empty string is returned as it is.
std::string text_or(const Json& object, const char* key, std::string_view fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The text elements of an array as Markdown list items ("- " and the text).
std::vector<std::string> markdown_list_items(const Json& elements) {
  std::vector<std::string> items = util::json_string_array(elements);
  for (auto& item : items) item.insert(0, "- ");
  return items;
}

// The fallback stands for a missing key or a value that is not an array. An empty array gives an
// empty string instead.
std::string list_or(const Json& object, const char* key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::string(fallback);
  return fmt::format("{}", fmt::join(markdown_list_items(*it), "\n"));
}

// Unlike text_or, this also replaces an empty string, so a section of the page does not end up
// blank.
std::string non_empty_or(const Json& object, const char* key, std::string_view fallback) {
  std::string value = text_or(object, key, "");
  return value.empty() ? std::string(fallback) : value;
}

std::string lines(const std::vector<std::string>& all) {
  std::string out;
  for (const auto& line : all) out += line + "\n";
  return out;
}

}  // namespace

// The same values appear twice: as YAML scalars through markdown_text in the front matter, and as
// plain text in the body. Only the front matter is read back by this code, to find the owner of a
// file.
std::string task_markdown(const Json& task) {
  const std::string id = text_or(task, "id", "unknown");
  const std::string title = text_or(task, "title", "Untitled Task");
  const std::string status = text_or(task, "status", "Active");
  const std::string due = text_or(task, "due_date", "Not set");
  const std::string priority = text_or(task, "priority", "medium");
  const std::string category = text_or(task, "category", "general");
  const std::string front = lines({
      "type: Task",
      "task_id: " + markdown_text(id),
      "title: " + markdown_text(title),
      "status: " + markdown_text(status),
      "due_date: " + markdown_text(due),
      "priority: " + markdown_text(priority),
      "category: " + markdown_text(category),
  });
  // Two spaces at a line's end are a Markdown line break, which keeps the status lines from
  // running together. The category line needs none because a blank line follows it.
  const std::string body = lines({
      "# Task: " + title,
      "",
      "**Status:** " + status + "  ",
      "**Due:** " + due + "  ",
      "**Priority:** " + priority + "  ",
      "**Category:** " + category,
      "",
      "## Objective",
      non_empty_or(task, "description", "(No description provided)"),
      "",
      "## Expected Outcomes",
      list_or(task, "expected_outcomes", "- (None specified)"),
      "",
      "## Related Entities",
      list_or(task, "related_entities", "- (None)"),
      "",
      "## Progress",
      "(Outcomes will be linked here as they are recorded)",
      "",
      "## Notes",
      "(Add your own notes and thoughts here)",
  });
  return mirrors::join_front_matter(front, body);
}

std::string outcome_markdown(std::string_view outcome_id, const Json& args, std::string_view task_title) {
  const std::string task_id = text_or(args, "task_id", "unknown");
  const std::string type = text_or(args, "outcome_type", "unknown");
  const std::string title = text_or(args, "title", "Untitled Outcome");
  const std::string date = text_or(args, "date", "unknown");
  // With null in place of missing evidence, the three evidence sections below fall through to
  // "(None)" without checks of their own.
  const Json evidence = args.is_object() && args.contains("evidence") ? args["evidence"] : Json(nullptr);
  const std::string front = lines({
      "type: Outcome",
      "outcome_id: " + markdown_text(outcome_id),
      "task_id: " + markdown_text(task_id),
      "outcome_type: " + markdown_text(type),
      "title: " + markdown_text(title),
      "date: " + markdown_text(date),
  });
  const std::string body = lines({
      "# " + title,
      "",
      "**Type:** " + type + "  ",
      fmt::format("**Task:** {} ({})  ", task_title, task_id),
      "**Date:** " + date + "  ",
      "",
      "## Summary",
      non_empty_or(args, "description", "(No description provided)"),
      "",
      "## Contact Info",
      non_empty_or(evidence, "contact_info", "(None)"),
      "",
      "## Email Summary",
      non_empty_or(evidence, "email_summary", "(None)"),
      "",
      "## Notes",
      non_empty_or(evidence, "notes", "(None)"),
      "",
      "## Related Entities",
      list_or(args, "related_entities", "- (None)"),
      "",
      "## Next Steps",
      "(Add next steps here)",
  });
  return mirrors::join_front_matter(front, body);
}

namespace {

// Names in `tasks_dir` ending "-{stem}.md" for this id, conflict copies left out.
std::vector<std::string> task_file_paths(const fs::path& tasks_dir, std::string_view id) {
  std::vector<std::string> names;
  // Matching on the stem finds the task's files whatever title they were written under. Files of
  // another task with the same stem match too, so callers must check the owner before deleting.
  const std::string suffix = fmt::format("-{}.md", task_file_stem(id));
  std::error_code ec;
  fs::directory_iterator it(tasks_dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    if (name.ends_with(suffix) && name.find(".conflict") == std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace

namespace {

// What a mirror file's front matter holds under `key`: the value, or nothing
// when the file has no front matter or no such key; Missing when there is no
// file, Kept (for "not read") when it cannot be read as UTF-8 text.
struct OwnerRead {
  std::optional<std::string> value;
  // Has a meaning only while `read` is false; it is then the result remove_mirror_file_if_owned
  // passes on.
  MirrorRemoval unread = MirrorRemoval::Kept;
  bool read = false;
};

// Scans lines instead of parsing YAML, so a block that is not valid YAML as a whole can still name
// its owner. The first line that begins with the key counts.
OwnerRead front_matter_owner(const fs::path& path, std::string_view key) {
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad() || !util::is_valid_utf8(text)) {
    // Kept needs an entry that could be looked up without an error; otherwise the result is
    // Missing. Links are not followed, so a link to a missing target is Kept.
    return {std::nullopt,
            fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec ? MirrorRemoval::Kept
                                                                                   : MirrorRemoval::Missing,
            false};
  }
  std::vector<std::string_view> all;
  // The bound is <= so that a text ending in a line feed yields one last empty line. "---\n" gives
  // two lines and passes the size check below, while "---" alone gives one and is refused.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The opening line must be "---" and a line feed must follow it.
  if (all.size() < 2 || util::trim(all[0]) != "---") return {std::nullopt, MirrorRemoval::Kept, true};
  // The colon is part of the prefix, so "task_id:" does not match a longer key such as
  // "task_id_old:". Indented keys do not match either.
  const std::string prefix = std::string(key) + ":";
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (util::trim(all[i]) == "---") break;
    if (!all[i].starts_with(prefix)) continue;
    // The value is trimmed and then loses the quotes at both ends: the line `task_id: "abc"` gives
    // abc. Escapes inside the quotes are not decoded.
    std::string_view value = util::trim(all[i].substr(prefix.size()));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    return {std::string(value), MirrorRemoval::Kept, true};
  }
  return {std::nullopt, MirrorRemoval::Kept, true};
}

}  // namespace

// Deletes the file only if its front matter holds one of `ids` under `key`. A file without front
// matter or without the key has no known owner and stays.
MirrorRemoval remove_mirror_file_if_owned(const fs::path& path, std::string_view key,
                                          const std::vector<std::string>& ids) {
  const OwnerRead owner = front_matter_owner(path, key);
  if (!owner.read) return owner.unread;
  if (!owner.value || std::ranges::find(ids, *owner.value) == ids.end()) return MirrorRemoval::Kept;
  std::error_code ec;
  // fs::remove returns false when the file has vanished since it was read, so that case reports
  // Kept, not Missing.
  return fs::remove(path, ec) && !ec ? MirrorRemoval::Removed : MirrorRemoval::Kept;
}

// Clears mirror files whose id neither callback recognises for its folder, and returns how many
// were deleted. Files with no id or an empty one stay, since nothing shows that they mirror a
// record.
std::size_t remove_files_of_other_records(const std::string& vault_root, const RecordKnown& task_known,
                                          const RecordKnown& outcome_known) {
  std::size_t removed = 0;
  const struct {
    const char* folder;
    const char* key;
    const RecordKnown& known;
  } kinds[] = {{"tasks", "task_id", task_known}, {"outcomes", "outcome_id", outcome_known}};
  for (const auto& kind : kinds) {
    // Paths are collected first and deleted afterwards, because whether a running directory
    // iterator sees such changes is unspecified. A missing folder sets `ec` and leaves the list
    // empty.
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(vault_root) / kind.folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Conflict copies are the user's to settle, as elsewhere.
      if (name.ends_with(".md") && name.find(".conflict") == std::string::npos && it->is_regular_file(ec))
        files.push_back(it->path());
    }
    for (const auto& file : files) {
      const OwnerRead owner = front_matter_owner(file, kind.key);
      if (!owner.value || owner.value->empty() || kind.known(*owner.value)) continue;
      // This reads the owner again just before deleting, so a file that has taken another id in
      // the meantime is kept.
      if (remove_mirror_file_if_owned(file, kind.key, {*owner.value}) == MirrorRemoval::Removed) ++removed;
    }
  }
  return removed;
}

namespace {

// The folder's entry for a name built from agent text, refused when the name
// would lead anywhere but directly inside the folder.
[[nodiscard]] std::expected<fs::path, std::string> inside(const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  // The parent comparison covers what the character tests do not, such as a backslash acting as a
  // separator on Windows. It compares paths as text and does not resolve links.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
      name == ".." || path.parent_path() != dir) {
    return std::unexpected("the file name leaves its folder: " + name);
  }
  return path;
}

// Creates `<vault_root>/<folder>` and writes the named file in it when its
// bytes changed; `what` names the file kind in the error texts.
[[nodiscard]] std::expected<fs::path, std::string> write_mirror(const std::string& vault_root, const char* folder,
                                                                const std::string& name, std::string_view text,
                                                                const char* what) {
  const fs::path dir = fs::path(vault_root) / folder;
  std::error_code ec;
  // write_file_if_changed does not create folders, so this has to come first. A folder that
  // already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create {} directory: {}", folder, ec.message()));
  auto path = inside(dir, name);
  if (!path) return std::unexpected(fmt::format("Failed to write {} file: {}", what, path.error()));
  if (auto written = mirrors::write_file_if_changed(*path, text); !written) {
    return std::unexpected(fmt::format("Failed to write {} file: {}", what, written.error()));
  }
  return path;
}

}  // namespace

std::expected<std::string, std::string> write_task_file(const std::string& vault_root, const Json& task) {
  // These fallbacks must equal the ones in task_markdown, so that the file name and the task_id
  // inside the file describe the same task.
  const std::string title = text_or(task, "title", "Untitled Task");
  const std::string id = text_or(task, "id", "unknown");
  const std::string name = task_file_name(title, id);
  // The new file is written before any old one is removed, so a failed write returns here with the
  // earlier mirror still on disk.
  auto path = write_mirror(vault_root, "tasks", name, task_markdown(task), "task");
  if (!path) return std::unexpected(path.error());
  const fs::path dir = path->parent_path();
  std::vector<std::string> older = task_file_paths(dir, id);
  // A name made of the slug alone, without a stem, is also tried; task_file_paths cannot find it
  // because it looks for the stem.
  older.push_back(slugify(title) + ".md");
  for (const auto& old : older) {
    // The file just written is in the list too and carries this id, so without this check it would
    // be deleted.
    if (old == name) continue;
    // The result is ignored on purpose: a leftover old file does not make the write fail, and a
    // file with another task's id is kept.
    if (auto old_path = inside(dir, old)) (void)remove_mirror_file_if_owned(*old_path, "task_id", {id});
  }
  return path->string();
}

std::expected<std::string, std::string> write_outcome_file(const std::string& vault_root, std::string_view outcome_id,
                                                           const Json& args, std::string_view task_title) {
  // The fallbacks match those in outcome_markdown, so an outcome without type and date is named
  // "unknown_unknown.md" and says the same inside.
  const std::string name =
      outcome_file_name(text_or(args, "outcome_type", "unknown"), text_or(args, "date", "unknown"));
  auto path = write_mirror(vault_root, "outcomes", name, outcome_markdown(outcome_id, args, task_title), "outcome");
  if (!path) return std::unexpected(path.error());
  return path->string();
}

namespace {

// A database failure is printed and not returned, so the caller goes on with its remaining files.
void drop_mirror_entity(const std::string& db_path, const std::string& entity_id, std::string_view kind,
                        std::string_view key, const std::vector<std::string>& ids) {
  if (auto dropped = db::delete_task_mirror_entity(db_path, entity_id, kind, key, ids); !dropped) {
    util::console::err(fmt::format("Could not clear the mirror entity for {}: {}", entity_id,
                                   db::fmt_db_error_redacted(dropped.error())));
  }
}

// True only when the lookup clearly says there is no entry. Other lookup errors count as not gone,
// which keeps the database entity.
bool gone(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Cuts three characters without looking at them, so `name` must end in ".md"; the callers' names
// all do.
std::string without_md(const std::string& name) { return name.substr(0, name.size() - 3); }

}  // namespace

// `deletion` describes what was deleted: "task_title", "future_instances" with id and title, and
// "outcomes" with id, type and date. Absent or wrongly typed parts are skipped. The count returned
// covers task and outcome files, not database entities.
std::size_t remove_task_files(const std::string& db_path, const std::string& vault_root, std::string_view task_id,
                              const Json& deletion) {
  std::vector<std::pair<std::string, std::string>> owners{{std::string(task_id), text_or(deletion, "task_title", "")}};
  if (deletion.is_object() && deletion.contains("future_instances") && deletion["future_instances"].is_array()) {
    for (const auto& instance : deletion["future_instances"]) {
      if (instance.is_object() && instance.contains("id") && instance["id"].is_string()) {
        owners.emplace_back(instance["id"].get<std::string>(), text_or(instance, "title", ""));
      }
    }
  }
  std::vector<std::string> ids;
  for (const auto& [id, _] : owners) ids.push_back(id);
  const fs::path tasks_dir = fs::path(vault_root) / "tasks";
  // The same name can come from the title and from the folder search; the set makes sure it is
  // handled once.
  std::set<std::string> candidates;
  for (const auto& [id, title] : owners) {
    // Names built from the title are tried even if no such file exists, so the entity of a file
    // already deleted by hand is still dropped below. The folder search adds files written under
    // earlier titles.
    if (!title.empty()) {
      candidates.insert(task_file_name(title, id));
      candidates.insert(slugify(title) + ".md");
    }
    for (auto& name : task_file_paths(tasks_dir, id)) candidates.insert(std::move(name));
  }
  std::size_t removed = 0;
  for (const auto& name : candidates) {
    auto path = inside(tasks_dir, name);
    if (!path) continue;
    // All ids of this deletion are accepted for each name, because a slug without a stem may
    // belong to the task or to one of its future instances.
    switch (remove_mirror_file_if_owned(*path, "task_id", ids)) {
      case MirrorRemoval::Removed:
        ++removed;
        break;
      case MirrorRemoval::Kept:
        util::console::err(fmt::format("Kept {}: it belongs to another task", path->string()));
        break;
      case MirrorRemoval::Missing:
        break;
    }
    // Runs for Missing as well as Removed, but not while a file is still at the path. For
    // "pay_rent-3f2a9b1c.md" the entity id is "tasks/pay_rent-3f2a9b1c".
    if (gone(*path)) drop_mirror_entity(db_path, "tasks/" + without_md(name), "Task", "task_id", ids);
  }
  const fs::path outcomes_dir = fs::path(vault_root) / "outcomes";
  if (deletion.is_object() && deletion.contains("outcomes") && deletion["outcomes"].is_array()) {
    for (const auto& outcome : deletion["outcomes"]) {
      if (!outcome.is_object()) continue;
      const auto id = outcome.find("id"), type = outcome.find("outcome_type"), date = outcome.find("date");
      // All three are needed: type and date rebuild the file name, and the id shows that the file
      // belongs to this outcome.
      if (id == outcome.end() || type == outcome.end() || date == outcome.end() || !id->is_string() ||
          !type->is_string() || !date->is_string()) {
        continue;
      }
      const std::string name = outcome_file_name(type->get<std::string>(), date->get<std::string>());
      auto path = inside(outcomes_dir, name);
      if (!path) continue;
      const std::vector<std::string> owner{id->get<std::string>()};
      // Only this outcome's own id is accepted, since another outcome of the same type and date
      // has the same file name.
      if (remove_mirror_file_if_owned(*path, "outcome_id", owner) == MirrorRemoval::Removed) ++removed;
      if (gone(*path)) drop_mirror_entity(db_path, "outcomes/" + without_md(name), "Outcome", "outcome_id", owner);
    }
  }
  return removed;
}

}  // namespace mirrors
