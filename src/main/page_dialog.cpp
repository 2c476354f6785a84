/*
 * Lets a thread put a question to the pages and wait until one of them answers through a command.
 * ask files a promise under a fresh id, emits an event carrying that id and blocks; the two answer
 * commands look the promise up by id and fulfil it from another thread. They share two maps of
 * open questions, one for yes/no and one for paths, each behind its own mutex. The picker commands
 * go through pick, which prefers an installed dialog over the page, and list_folder supplies what
 * the page's own picker shows.
 */
#include "main/page_dialog.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "main/command_support.hpp"
#include "platform/known_folders.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Questions the pages have not answered yet, by id.
template <typename Answer>
struct Pending {
  util::Mutex mutex;
  // An entry lives from ask's insert until its answer or its timeout, whichever comes first.
  std::map<std::string, std::promise<Answer>> questions GUARDED_BY(mutex);
};

Pending<bool>& confirms() {
  // Never deleted, so a thread still waiting while the process ends cannot touch a destroyed map
  // or mutex. The same holds for paths().
  static auto* p = new Pending<bool>;
  return *p;
}

Pending<std::optional<std::string>>& paths() {
  static auto* p = new Pending<std::optional<std::string>>;
  return *p;
}

// Sends `event` with a fresh id and waits for the answer to that id.
template <typename Answer>
std::optional<Answer> ask(Pending<Answer>& pending, const platform::AppHandle& app, const std::string& event,
                          util::Json payload, std::chrono::milliseconds timeout) {
  const std::string id = util::uuid_v4();
  std::future<Answer> answer;
  {
    // The question is filed before the event goes out, so even an immediate answer finds it. The
    // lock must end with this block: answer takes the same mutex, and holding it through the wait
    // would keep every answer out until the timeout.
    util::MutexLock lock(pending.mutex);
    answer = pending.questions[id].get_future();
  }
  util::Json message = util::Json::object();
  message["id"] = id;
  // update overwrites keys that are already there, so a payload must not bring an "id" of its own.
  message.update(payload);
  app.emit(event, message);
  const bool answered = answer.wait_for(timeout) == std::future_status::ready;
  {
    util::MutexLock lock(pending.mutex);
    // After a timeout this withdraws the question, so a late answer gets false. After an answer
    // the entry is already gone and erase does nothing.
    pending.questions.erase(id);
  }
  if (!answered) return std::nullopt;
  return answer.get();
}

// Hands an answer to the question `id`; false when it is gone (timed out, or
// answered in another page).
template <typename Answer>
bool answer(Pending<Answer>& pending, const std::string& id, Answer value) {
  // Lookup, set_value and erase stay under one lock, so when two pages answer the same question
  // only the first finds it. A second set_value on the same promise would throw.
  util::MutexLock lock(pending.mutex);
  auto it = pending.questions.find(id);
  if (it == pending.questions.end()) return false;
  it->second.set_value(std::move(value));
  pending.questions.erase(it);
  return true;
}

std::string_view kind_text(PathDialogKind kind) {
  switch (kind) {
    case PathDialogKind::Folder: return "folder";
    case PathDialogKind::SaveFile: return "save";
    case PathDialogKind::OpenFile: return "open";
  }
  // Reached only by a value outside the enum, since the switch covers each enumerator.
  return "folder";
}

// Returns JSON null when the user cancels, when nobody answers in time, and when there is neither
// an installed dialog nor an app handle to ask through.
CommandResult pick(const CommandContext& ctx, const PathDialogRequest& request) {
  std::optional<std::string> chosen;
  if (auto dialog = path_dialog_hook.get()) {
    chosen = (*dialog)(request);
  } else if (ctx.app) {
    chosen = ask_path_in_page(*ctx.app, request);
  }
  if (!chosen) return nullptr;
  return *chosen;
}

constexpr std::string_view kBackupFilter = "Velmorant Backup";
constexpr std::string_view kBackupExtension = "velmorantbackup";
// Counts the entries kept, not those scanned: hidden names and files that do not match use up none
// of it. The cut happens before sorting.
constexpr std::size_t kMaxListed = 5000;

}  // namespace

bool ask_in_page(const platform::AppHandle& app, const std::string& title, const std::string& message,
                 std::chrono::milliseconds timeout) {
  util::Json payload = util::Json::object();
  payload["title"] = title;
  payload["message"] = message;
  // A timeout comes out as false too, so the caller cannot tell it from a "No" and an unanswered
  // question never confirms anything.
  return ask(confirms(), app, "confirm-dialog", std::move(payload), timeout).value_or(false);
}

std::optional<std::string> ask_path_in_page(const platform::AppHandle& app, const PathDialogRequest& request,
                                            std::chrono::milliseconds timeout) {
  util::Json payload = util::Json::object();
  payload["kind"] = kind_text(request.kind);
  payload["title"] = request.title;
  payload["suggested_name"] = request.suggested_name;
  payload["extension"] = request.extension;
  // ask returns an optional inside an optional: the outer one is empty on a timeout, the inner one
  // when the user cancelled. value_or folds both into "no path".
  return ask(paths(), app, "path-dialog", std::move(payload), timeout).value_or(std::nullopt);
}

util::HookSlot<PathDialog> path_dialog_hook;

namespace {

// The listing the page's own picker shows: the folder's absolute path, its
// parent (null at the root) and its entries, folders first, then by name;
// hidden entries left out, files only when `extension` is given and matches.
std::expected<util::Json, std::string> list_folder(const std::string& path, const std::string& extension) {
  std::error_code ec;
  // weakly_canonical resolves links and ".." but accepts a path whose end does not exist, so the
  // two checks below still have to refuse a relative result and a missing folder.
  const fs::path folder = fs::weakly_canonical(fs::path(path), ec);
  if (ec || !folder.is_absolute()) return std::unexpected(fmt::format("Cannot open the folder '{}'", path));
  if (!fs::is_directory(folder, ec)) return std::unexpected(fmt::format("'{}' is not a folder", folder.string()));
  struct Entry {
    std::string name;
    bool is_folder;
  };
  std::vector<Entry> entries;
  // With skip_permission_denied, a folder the user may not read gives an empty listing instead of
  // an error.
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected(fmt::format("Cannot open the folder '{}': {}", folder.string(), ec.message()));
  for (; it != fs::directory_iterator() && entries.size() < kMaxListed; it.increment(ec)) {
    // A read error part-way ends the loop, and the entries found so far are still returned.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    // A separate error code keeps one unreadable entry from ending the loop: is_directory then
    // gives false and the entry is judged by its extension like a file.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      entries.push_back({name, true});
    } else if (!extension.empty() && it->path().extension() == "." + extension) {
      // The extension comes without its dot, so "zip" is compared as ".zip", and upper and lower
      // case differ.
      entries.push_back({name, false});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Names compare by byte value, so "Zeta" comes before "alpha".
    return a.is_folder != b.is_folder ? a.is_folder : a.name < b.name;
  });
  util::Json listed = util::Json::array();
  for (const auto& e : entries) listed.push_back(util::Json{{"name", e.name}, {"folder", e.is_folder}});
  util::Json out = util::Json::object();
  out["path"] = folder.string();
  // The root's parent_path is the root itself, so null is what tells the page that it cannot go
  // further up; "/a/b" gives "/a".
  out["parent"] = folder == folder.root_path() ? util::Json(nullptr) : util::Json(folder.parent_path().string());
  out["entries"] = std::move(listed);
  return out;
}

}  // namespace

void register_page_dialog_commands(CommandRegistry& registry) {
  registry.add("answer_confirm_dialog", CommandKind::Sync,
               [](const util::Json& args, const CommandContext&) -> CommandResult {
                 const auto id = args.find("id");
                 const auto confirmed = args.find("confirmed");
                 if (id == args.end() || !id->is_string() || confirmed == args.end() || !confirmed->is_boolean()) {
                   return std::unexpected(std::string("answer_confirm_dialog needs a text id and a boolean confirmed"));
                 }
                 // The boolean tells the page whether its answer counted; false means the question
                 // was already closed.
                 return answer(confirms(), id->get<std::string>(), confirmed->get<bool>());
               });
  registry.add("answer_path_dialog", CommandKind::Sync,
               [](const util::Json& args, const CommandContext&) -> CommandResult {
                 VELMORANT_ARG(id, args::text(args, "answer_path_dialog", "id"));
                 VELMORANT_ARG(path, args::optional_text(args, "answer_path_dialog", "path"));
                 // An absent path still completes the question, as a cancel, so the waiting picker
                 // returns at once instead of sitting out its timeout.
                 return answer(paths(), id, std::move(path));
               });
  registry.add("list_folder", CommandKind::Async, [](const util::Json& args, const CommandContext&) -> CommandResult {
    VELMORANT_ARG(path, args::optional_text(args, "list_folder", "path"));
    VELMORANT_ARG(extension, args::optional_text(args, "list_folder", "extension"));
    // A missing or empty path opens the home folder, or "/" when no home folder is known.
    const std::string start =
        path && !path->empty() ? *path : platform::home_dir().value_or(fs::path("/")).string();
    return list_folder(start, extension.value_or(""));
  });
  // The pickers block until the user answers, so they run as tasks.
  registry.add("browse_folder", CommandKind::Async, [](const util::Json& args, const CommandContext& ctx) -> CommandResult {
    VELMORANT_ARG(title, args::optional_text(args, "browse_folder", "title"));
    return pick(ctx, {PathDialogKind::Folder, title.value_or("Choose a folder"), "", "", ""});
  });
  registry.add("browse_backup_save_location", CommandKind::Async,
               [](const util::Json&, const CommandContext& ctx) -> CommandResult {
                 // The first ten characters of an RFC 3339 time are its YYYY-MM-DD date. It is the
                 // UTC day, which can differ from the local one around midnight.
                 const std::string name =
                     fmt::format("velmorant-backup-{}.{}", util::now_rfc3339_utc().substr(0, 10), kBackupExtension);
                 return pick(ctx, {PathDialogKind::SaveFile, "Save backup", name, std::string(kBackupFilter),
                                   std::string(kBackupExtension)});
               });
  registry.add("browse_backup_file", CommandKind::Async,
               [](const util::Json&, const CommandContext& ctx) -> CommandResult {
                 return pick(ctx, {PathDialogKind::OpenFile, "Choose a backup file", "", std::string(kBackupFilter),
                                   std::string(kBackupExtension)});
               });
}

}  // namespace app
