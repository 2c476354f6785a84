/*
 * Lists a ZIP file's entries and inflates single entries under two byte limits: one per entry, and
 * one running total per ZipArchive object. Opening records names and declared sizes in stored
 * order; a later read reopens the file and walks the headers again to the wanted index, so an
 * index is good only while the file stays unchanged. The text functions sit on top of that read,
 * cutting blocks at character boundaries and repairing invalid UTF-8 before handing them on. The
 * preflight works apart from them, looking at headers alone.
 */
#include "ingestion/formats/zip_container.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "ingestion/formats/extraction_utils.hpp"
#include "vault/regular_file.hpp"
#include "util/console.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_error_text(archive* a) {
  const char* s = archive_error_string(a);
  std::string text = s ? std::string(s) : std::string("unknown archive error");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The seekable ZIP reader takes sizes from the central directory, so a
// declared size is known before the entry's data is touched.
[[nodiscard]] std::expected<ArchivePtr, std::string> open_zip_reader(int fd) {
  // From here the smart pointer frees the reader on each error return. The descriptor stays the
  // caller's: archive_read_open_fd does not close it, so it must outlive the returned reader.
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(std::string("out of memory"));
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) return std::unexpected(archive_error_text(a.get()));
  return a;
}

// Falls back in steps: the name as UTF-8, then the raw name with invalid bytes repaired when
// libarchive cannot convert it, then an empty string when there is no name.
std::string entry_name(archive_entry* e) {
  if (const char* u = archive_entry_pathname_utf8(e)) return u;
  if (const char* p = archive_entry_pathname(e)) return util::lossy_utf8(p);
  return {};
}

// libarchive only warns when an entry's local header declares another size
// than the central directory, then trusts the local header; the caps are
// checked against the central directory, so such a container is refused.
bool is_size_mismatch(int status, archive* a) {
  // Other warnings also arrive as ARCHIVE_WARN, so only the message text tells this one apart; if
  // libarchive's wording changed, the mismatch would pass as an ordinary warning.
  if (status != ARCHIVE_WARN) return false;
  const char* text = archive_error_string(a);
  return text && std::strstr(text, "Inconsistent") != nullptr;
}

std::string cap_text() {
  return fmt::format("the container expands past the {} byte extraction limit", kExtractionCap);
}

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path) {
  auto file = vault::open_regular_file(path.string());
  if (!file) return std::unexpected(file.error().text);
  // Declared after the file, so it is destroyed first, while the descriptor is still open.
  auto reader = open_zip_reader(file->get());
  if (!reader) return std::unexpected(reader.error());
  ZipArchive out;
  out.path_ = path;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(reader->get(), &e);
    if (r == ARCHIVE_EOF) break;
    // libarchive's status codes fall with severity, so anything below ARCHIVE_WARN is a failed or
    // fatal header; a plain warning still yields a usable entry.
    if (r < ARCHIVE_WARN || is_size_mismatch(r, reader->get())) return std::unexpected(archive_error_text(reader->get()));
    ZipEntryInfo info;
    info.name = entry_name(e);
    if (archive_entry_size_is_set(e)) info.declared_size = static_cast<std::uint64_t>(archive_entry_size(e));
    info.is_directory = archive_entry_filetype(e) == AE_IFDIR;
    // Directories are kept too: read() counts every header, and skipping one here would shift all
    // later indexes.
    out.entries_.push_back(std::move(info));
  }
  return out;
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i;
  return std::nullopt;
}

std::expected<void, std::string> ZipArchive::read(std::size_t index,
                                                  const std::function<bool(std::span<const char>)>& sink) const {
  // The total is never reset, so once it passes the cap every later read on this object fails
  // before opening the file.
  if (over_cap()) return std::unexpected(cap_text());
  auto file = vault::open_regular_file(path_.string());
  if (!file) return std::unexpected(file.error().text);
  auto reader = open_zip_reader(file->get());
  if (!reader) return std::unexpected(reader.error());
  archive_entry* e = nullptr;
  for (std::size_t i = 0;; ++i) {
    const int r = archive_read_next_header(reader->get(), &e);
    if (r == ARCHIVE_EOF) return std::unexpected(std::string("entry not found"));
    if (r < ARCHIVE_WARN || is_size_mismatch(r, reader->get())) return std::unexpected(archive_error_text(reader->get()));
    if (i == index) break;
  }
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(reader->get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) return std::unexpected(archive_error_text(reader->get()));
    // Counts inflated bytes over all calls, so reading a 10 MiB entry twice adds 20 MiB. The
    // counter changes in a const method without a lock, so one object must not be read from two
    // threads at once.
    bytes_read_ += static_cast<std::uint64_t>(n);
    // The bytes past the cap are never handed on.
    if (over_cap()) return std::unexpected(cap_text());
    // A sink that stops early still gives success; a caller that needs to know why must record it
    // itself.
    if (!sink(std::span<const char>(buf, static_cast<std::size_t>(n)))) return {};
  }
}

namespace {

// Where a block may end without splitting a character: before a lead byte in
// its last three bytes whose sequence runs past the end. Decoding stops at
// every lead byte whatever came before, so repairing the bytes up to there
// and the rest with the next block gives the same text as repairing the
// whole content at once.
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // A sequence has at most four bytes, so an unfinished one starts within the last three. For
  // "abc" followed by E2 82, size is 5 and the scan starts at 2; at 3 the lead byte needs three
  // bytes, 3 + 3 > 5, and the result is 3.
  for (std::size_t i = size > 3 ? size - 3 : 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len > 0 && i + len > size) return i;
  }
  return size;
}

}  // namespace

bool stream_zip_entry_text(const ZipArchive& archive, std::size_t index, std::string_view name,
                           const std::function<bool(std::string_view)>& sink, std::uint64_t cap) {
  if (index >= archive.entries().size()) {
    util::console::err(fmt::format("Warning: failed to read zip entry '{}': {}", name, "entry not found"));
    return false;
  }
  const auto& info = archive.entries()[index];
  // A size equal to the cap passes, and so does an entry with no declared size, which the count
  // during inflation then limits.
  if (info.declared_size && *info.declared_size > cap) {
    util::console::err(fmt::format(
        "Warning: zip entry '{}' declares a decompressed size of {} bytes, exceeding the {} byte cap — refusing to "
        "extract it (possible zip bomb)",
        name, *info.declared_size, cap));
    return false;
  }
  std::uint64_t inflated = 0;
  // Both flags are needed because read() reports success whenever the callback answers false.
  bool over = false;
  bool stopped = false;
  std::string pending;  // an unfinished character, then the block after it
  const auto pass_on = [&](std::string_view bytes) {
    if (util::is_valid_utf8(bytes)) return sink(bytes);
    const std::string text = util::lossy_utf8(bytes);
    return sink(text);
  };
  auto read = archive.read(index, [&](std::span<const char> block) {
    // Past the cap the directory understated the content: the entry is
    // refused, whatever was handed on before.
    inflated += block.size();
    if (inflated > cap) {
      over = true;
      return false;
    }
    pending.append(block.data(), block.size());
    // The cut can be 0 when a block holds only the start of a character; the sink then gets an
    // empty piece.
    const std::size_t cut = complete_prefix(pending);
    if (!pass_on(std::string_view(pending).substr(0, cut))) stopped = true;
    // At most three bytes stay behind, so the buffer never grows much past one block.
    pending.erase(0, cut);
    return !stopped;
  });
  if (over) {
    util::console::err(fmt::format(
        "Warning: zip entry '{}' exceeded the {} byte cap while reading — refusing to extract it (possible zip bomb / "
        "mismatched declared size)",
        name, cap));
    return false;
  }
  if (!read) {
    util::console::err(fmt::format("Warning: failed to read zip entry '{}': {}", name, read.error()));
    return false;
  }
  // What is left at the end of the entry is a character that never completed, so it goes out
  // repaired. There is nothing more to stop, hence the ignored answer.
  if (!stopped && !pending.empty()) (void)pass_on(pending);
  return true;
}

std::optional<std::string> read_zip_entry_capped(const ZipArchive& archive, std::size_t index,
                                                 std::string_view name, std::uint64_t cap) {
  std::string text;
  const bool read = stream_zip_entry_text(
      archive, index, name,
      [&](std::string_view piece) {
        text.append(piece);
        return true;
      },
      cap);
  if (!read) return std::nullopt;
  // Text gathered before a failure is dropped above, so a caller never sees a partial entry.
  return text;
}

vault::IngestionResult<void> zip_bomb_preflight(const std::filesystem::path& path, std::uint64_t cap) {
  const std::string path_text = path.string();
  auto file = open_file_with_retry(path);
  if (!file)
    return std::unexpected(vault::IngestionError::extraction(
        path_text, "Cannot open file for pre-flight zip-bomb check: " + file.error().message()));
  // The FILE handle keeps ownership of the descriptor and outlives the reader declared here.
  auto reader = open_zip_reader(::fileno(file->get()));
  if (!reader) return std::unexpected(vault::IngestionError::refused(path_text, "Invalid zip archive: " + reader.error()));
  archive_entry* e = nullptr;
  for (std::size_t index = 0;; ++index) {
    const int r = archive_read_next_header(reader->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN || is_size_mismatch(r, reader->get()))
      return std::unexpected(vault::IngestionError::refused(
          path_text, fmt::format("Cannot read zip entry {}: {}", index, archive_error_text(reader->get()))));
    // Entries without a declared size pass, since no data is inflated here to measure them.
    if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > cap)
      return std::unexpected(vault::IngestionError::refused(
          path_text, fmt::format("Zip entry '{}' declares a decompressed size of {} bytes, exceeding the {} byte cap "
                                 "(possible zip bomb) — refusing to open this file",
                                 entry_name(e), archive_entry_size(e), cap)));
  }
  return {};
}

}  // namespace ingestion
