#pragma once
// The outside programs that transcription relies on (whisper-cli, ffmpeg) and
// their model: finding them and fetching them once with a pinned SHA-256.
// They run through platform/child_process.hpp.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ingestion {

// Receives the progress texts of a long step; when empty, the texts go to
// stdout as "[Velmorant] {}".
using ProgressFn = std::function<void(const std::string&)>;
void report_progress(const ProgressFn& progress, const std::string& text);

// A file fetched on first use: where from, and the SHA-256 (lower-case hex)
// its content must have. Without both, nothing is downloaded. `ca_file`
// names certificate authorities to trust instead of the system's (a mirror
// with a certificate of its own); empty: the system's.
struct DownloadSource {
  std::string url;
  std::string sha256;
  std::string ca_file;
};

// As download_file, and the file reaches `destination` only when its SHA-256,
// computed as it arrives, equals the pinned one; a mismatch deletes it and is
// an error.
[[nodiscard]] std::expected<void, std::string> download_verified(const DownloadSource& source,
                                                   const std::filesystem::path& destination,
                                                   const ProgressFn& progress);

// The first folder of `path_env` (a PATH value) holding an executable `name`.
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::optional<std::string>& path_env);

struct ArchiveError {
  enum class Kind { Open, Invalid, ReadEntry, Create, Copy };
  Kind kind;
  std::string path;     // the file being written, for Create
  std::string message;  // the system's or libarchive's text
};

// Copies the regular-file entries (ZIP or tar, any common compression) that
// `pick(entry name with "/" separators)` maps to a file name into `folder`,
// flattened; each goes through a temporary sibling and gets `mode` only once
// complete. A picked name that is empty, ".", "..", or holds "/" is never
// written; links and folders in the archive are skipped. Returns the names
// written, in archive order.
[[nodiscard]] std::expected<std::vector<std::string>, ArchiveError> extract_archive_members(
    const std::filesystem::path& archive, const std::filesystem::path& folder,
    const std::function<std::optional<std::string>(const std::string&)>& pick,
    const std::function<unsigned(const std::string&)>& mode);

// For tests: not for other modules.
// Fetches `url` (https only) into `destination`. The body goes to a unique
// temporary sibling that is renamed into place only when complete, so a
// broken transfer never leaves a file at `destination`.
[[nodiscard]] std::expected<void, std::string> download_file(const std::string& url,
                                                             const std::filesystem::path& destination,
                                                             const ProgressFn& progress,
                                                             const std::string& ca_file = {});

}  // namespace ingestion
