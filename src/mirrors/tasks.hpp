#pragma once
// The Markdown mirrors of tasks ("tasks/{slug}-{stem}.md") and outcomes
// ("outcomes/{type}_{date}.md") in the vault. They are generated from the
// database and never read back; a file is removed only when its front matter
// names the id being removed.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mirrors/front_matter.hpp"

#include "util/json.hpp"

namespace mirrors {

enum class MirrorRemoval { Removed, Kept, Missing };

// "{slug}-{stem}.md", the slug "task" when the title gives none.
std::string task_file_name(std::string_view title, std::string_view id);

std::string task_markdown(const util::Json& task);

// Writes the task's file and removes its files under older names; answers the
// new file's path or "Failed to create tasks directory: ..." / "Failed to
// write task file: ...".
[[nodiscard]] std::expected<std::string, std::string> write_task_file(const std::string& vault_root,
                                                                      const util::Json& task);

// Writes the outcome's file; "Failed to create outcomes directory: ..." /
// "Failed to write outcome file: ..." on failure.
[[nodiscard]] std::expected<std::string, std::string> write_outcome_file(const std::string& vault_root,
                                                                         std::string_view outcome_id,
                                                                         const util::Json& args,
                                                                         std::string_view task_title);

// Removes the files of a deleted task, its removed instances and its
// outcomes (from the deletion report); answers how many went.
std::size_t remove_task_files(const std::string& db_path, const std::string& vault_root, std::string_view task_id,
                              const util::Json& deletion);

// Whether a task's (outcome's) record with this id is there.
using RecordKnown = std::function<bool(const std::string& id)>;
// Removes from <vault_root>/tasks and <vault_root>/outcomes the files whose
// front matter names a task (outcome) whose record is not there: after the
// records were replaced, the files of those that are gone. Files that name
// no record stay. Answers how many went.
std::size_t remove_files_of_other_records(const std::string& vault_root, const RecordKnown& task_known,
                                          const RecordKnown& outcome_known);

// For tests: not for other modules.
std::string task_file_stem(std::string_view id);
// "{type}_{date}.md" with every character a file name cannot hold mapped to "_".
std::string outcome_file_name(std::string_view outcome_type, std::string_view date);
// The outcome file's text from the recorded values and the task's title.
std::string outcome_markdown(std::string_view outcome_id, const util::Json& args, std::string_view task_title);
MirrorRemoval remove_mirror_file_if_owned(const std::filesystem::path& path, std::string_view key,
                                          const std::vector<std::string>& ids);

}  // namespace mirrors
