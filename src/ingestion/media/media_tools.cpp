/*
 * Finds programs on a PATH value, downloads files over HTTPS and unpacks archives. Both download
 * functions go through fetch, which leaves digest checking to net::fetch_to_file, and they turn
 * its failures into text with download_error_text. Extraction reads an archive as a stream: pick
 * selects and names an entry, its data goes to a temporary sibling, and a rename gives the
 * finished file its final name. Nothing is kept between calls, and failures come back as values.
 */
#include "ingestion/media/media_tools.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "ingestion/formats/zip_container.hpp"
#include "net/https_client.hpp"
#include "platform/unique_fd.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"
#include "util/paths.hpp"

namespace ingestion {

namespace fs = std::filesystem;
using platform::UniqueFd;

void report_progress(const ProgressFn& progress, const std::string& text) {
  if (progress) progress(text);
  else util::console::out(text);
}

namespace {

// A path ending in a slash has no file name, and a name that is not UTF-8 would put bad bytes into
// the messages; both are shown as "file".
std::string display_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.empty() || !util::is_valid_utf8(name) ? std::string("file") : name;
}

// The body reaches `destination` only when complete and, when `sha256` is
// given, matching it.
[[nodiscard]] std::expected<void, net::FetchError> fetch(const std::string& url, const fs::path& destination,
                                           const std::string& ca_file, const std::optional<std::string>& sha256) {
  net::HttpsRequest request;
  request.ca_file = ca_file;
  auto fetched = net::fetch_to_file(url, destination, request, sha256);
  if (!fetched) return std::unexpected(fetched.error());
  return {};
}

// The default also takes DigestMismatch, so a caller that pins a digest must test for that kind
// first to give the clearer text.
std::string download_error_text(const net::FetchError& e) {
  switch (e.kind) {
    case net::FetchFailure::Save: return "Cannot save file: " + e.message;
    case net::FetchFailure::Write: return "Download write failed: " + e.message;
    case net::FetchFailure::HttpStatus: return fmt::format("Download returned HTTP {}", e.status);
    default: return "Download failed: " + e.message;
  }
}

}  // namespace

std::expected<void, std::string> download_file(const std::string& url, const fs::path& destination,
                                               const ProgressFn& progress, const std::string& ca_file) {
  report_progress(progress, fmt::format("Downloading {}...", display_name(destination)));
  if (auto fetched = fetch(url, destination, ca_file, std::nullopt); !fetched)
    return std::unexpected(download_error_text(fetched.error()));
  report_progress(progress, "Download complete");
  return {};
}

std::expected<void, std::string> download_verified(const DownloadSource& source, const fs::path& destination,
                                                   const ProgressFn& progress) {
  const std::string name = display_name(destination);
  if (source.url.empty()) return std::unexpected(fmt::format("No download location is configured for {}", name));
  std::string pinned = util::ascii_lower(source.sha256);
  // A SHA-256 is 32 bytes, hence 64 hex digits. A missing pin has length 0 and is refused here,
  // before the network is used.
  if (pinned.size() != 64 || !std::all_of(pinned.begin(), pinned.end(), util::is_hex_digit))
    return std::unexpected(fmt::format("No pinned SHA-256 is configured for {}; refusing to download it", name));
  // Checked as it streams, and moved into place only when it matches: a
  // partial or altered file is never used.
  report_progress(progress, fmt::format("Downloading {}...", name));
  auto fetched = fetch(source.url, destination, source.ca_file, pinned);
  if (!fetched && fetched.error().kind == net::FetchFailure::DigestMismatch)
    return std::unexpected(fmt::format("{} failed its integrity check: its SHA-256 {} does not match the pinned {}",
                                       name, fetched.error().sha256, pinned));
  if (!fetched) return std::unexpected(download_error_text(fetched.error()));
  report_progress(progress, "Download complete");
  return {};
}

std::optional<fs::path> find_on_path(const std::string& name, const std::optional<std::string>& path_env) {
  // An unset value means no search: there is no fallback to the process's own PATH here.
  if (!path_env || !util::is_valid_utf8(*path_env)) return std::nullopt;
  std::string_view rest = *path_env;
  while (true) {
    const auto colon = rest.find(':');
    // After the last colon, find gives npos and substr takes all that is left. "/a::/b" yields
    // "/a", "" and "/b"; the empty part, which a shell would read as the current folder, is
    // skipped.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(std::string(dir)) / name;
      std::error_code ec;
      // A folder with search permission also passes access with X_OK, so the file type is tested
      // first.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // This must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Archives.

namespace {

struct ArchiveFree {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  std::string text = s ? s : "unknown archive error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Accepts a single path component, so the joined path stays directly inside the folder. An
// embedded NUL is refused because c_str() would end the name there.
bool safe_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Files already renamed into place stay in the folder when a later entry fails. If two entries are
// picked under one name, the later content replaces the earlier and the name is listed twice.
std::expected<std::vector<std::string>, ArchiveError> extract_archive_members(
    const fs::path& archive_path, const fs::path& folder,
    const std::function<std::optional<std::string>(const std::string&)>& pick,
    const std::function<unsigned(const std::string&)>& mode) {
  // Declared before the archive handle so that it outlives it; libarchive does not close a
  // descriptor given to archive_read_open_fd.
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ArchiveError{ArchiveError::Kind::Open, {}, util::errno_text(errno)});
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(ArchiveError{ArchiveError::Kind::Invalid, {}, archive_text(a.get())});

  std::vector<std::string> written;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings still leave a usable entry and pass; ARCHIVE_FAILED and ARCHIVE_FATAL are lower
    // than ARCHIVE_WARN and stop the extraction.
    if (r < ARCHIVE_WARN) return std::unexpected(ArchiveError{ArchiveError::Kind::ReadEntry, {}, archive_text(a.get())});
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    if (!raw) continue;
    std::string name = raw;
    for (char& c : name)
      if (c == '\\') c = '/';
    const auto target = pick(name);
    if (!target || !safe_file_name(*target)) continue;

    const fs::path final_path = folder / *target;
    const fs::path temp = util::temp_sibling(final_path);
    // O_EXCL insists on a new file, and mode 0600 keeps the unfinished content private to this
    // user until fchmod below.
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0)
      return std::unexpected(ArchiveError{ArchiveError::Kind::Create, final_path.string(), util::errno_text(errno)});
    std::error_code ec;
    // The message is built before this runs, which matters because closing and removing the file
    // can change errno.
    auto fail_copy = [&](std::string message) {
      out.reset();
      fs::remove(temp, ec);
      return std::unexpected(ArchiveError{ArchiveError::Kind::Copy, final_path.string(), std::move(message)});
    };
    std::uint64_t total = 0;
    char buf[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return fail_copy(archive_text(a.get()));
      // Counts the bytes really unpacked, not the size the entry declares, and is tested before
      // the write, so the temporary file never grows past the cap.
      total += static_cast<std::uint64_t>(n);
      if (total > kZipEntryCap) return fail_copy("entry exceeds the extraction size cap");
      for (la_ssize_t done = 0; done < n;) {
        // write may take less than asked: if 40,000 of 65,536 bytes go out, the next turn writes
        // the other 25,536 from offset 40,000.
        const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail_copy(util::errno_text(errno));
        done += w;
      }
    }
    // fchmod sets the exact mode, since the umask does not apply to it. fsync comes before the
    // rename so that the final name does not appear ahead of the data on disk.
    if (::fchmod(out.get(), mode(*target)) != 0 || ::fsync(out.get()) != 0) return fail_copy(util::errno_text(errno));
    out.reset();
    fs::rename(temp, final_path, ec);
    if (ec) {
      fs::remove(temp, ec);
      return std::unexpected(ArchiveError{ArchiveError::Kind::Copy, final_path.string(), ec.message()});
    }
    written.push_back(*target);
  }
  return written;
}

}  // namespace ingestion
