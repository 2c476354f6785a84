#pragma once
// Where a peer's document lands and how the losing side of a conflict is
// kept. A peer-supplied relative path becomes a path under the folder that
// syncs only through resolve_relative_path; the database and its side files
// are never targets (vault::is_database_file). Conflict copies sit beside the file as
// "<name>.conflict", then "<name>.conflict.<unix seconds>", then
// "<name>.conflict.<unix seconds>.<n>": an existing copy is never replaced,
// and every name still starts with "<name>.conflict" so the manifest, the
// pull and the identical-copy search all recognise it.
//
// Whatever the pull writes for a target (the installed file, a conflict
// copy) is written through the target's one temporary sibling and only then
// put in place, so a program killed half-way leaves no partial file under a
// name that counts, only the temporary file, which the next write for that
// target clears (or the pull that finds the path deleted on the peer).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace device_sync::pull {

// `root` joined with `relative_path` as written, or the refusal: a control or
// bidirectional-override character, NUL, a root or ".." component, no existing ancestor, an ancestor that resolves outside
// root (links followed), or a path that names root itself.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_relative_path(const std::filesystem::path& root,
                                                                                      std::string_view relative_path);

// Gives the finished file `from` the name `to` unless that name is taken
// (EEXIST then); the errno on failure.
[[nodiscard]] std::expected<void, int> rename_without_replacing(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

// Gives the finished file `file` the first conflict-copy name of `target`
// that is free, never replacing one; the copy's path, or the operating
// system's reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> place_as_conflict_copy(
    const std::filesystem::path& file, const std::filesystem::path& target);

// Copies `target` to a new conflict copy (write_conflict_copy); gives the
// copy's path. The target stays. Failure: "backing up <target>: <reason>",
// and no partial copy is left.
[[nodiscard]] std::expected<std::filesystem::path, std::string> copy_to_conflict_copy(
    const std::filesystem::path& target);

// Moves `target` to a new conflict copy without replacing anything there
// (a copy, then removing the target, where the folder takes no hard links);
// gives the copy's path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> move_to_conflict_copy(
    const std::filesystem::path& target);

enum class LocalFileState {
  Proceed,               // incoming wins: its content is kept already; loses: keep it as a copy
  BackUpLocal,           // incoming wins and the local content must be copied first
  Identical,             // the file already holds the incoming content
  IncomingAlreadySaved,  // incoming loses and a copy of it exists already
};
LocalFileState classify_local_file(const std::filesystem::path& target, bool incoming_wins,
                                   std::string_view incoming_hash);

// For tests: not for other modules.
// The first conflict-copy name of `target` that nothing uses now.
std::filesystem::path conflict_copy_path(const std::filesystem::path& target);

// A sibling whose name starts with "<file name>.conflict" holds content with
// this hash text. Unreadable folders and siblings count as no.
bool has_identical_conflict_copy(const std::filesystem::path& target, std::string_view hash);

}  // namespace device_sync::pull
