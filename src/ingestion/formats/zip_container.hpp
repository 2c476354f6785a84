#pragma once
// ZIP containers (office documents, e-books, workbooks) read through
// libarchive: the directory with each entry's declared size is known before
// any data is inflated, no entry is ever inflated beyond the entry cap,
// whatever its directory record claims, and no container gives more than
// kExtractionCap bytes in all. A container whose local header declares
// another size than its central directory is refused. Deflate, bzip2 and
// zstd entries.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/formats/extraction_utils.hpp"
#include "vault/ingestion_error.hpp"

namespace ingestion {

// Largest uncompressed size of one entry that extraction accepts (200 MiB).
inline constexpr std::uint64_t kZipEntryCap = 209'715'200;

struct ZipEntryInfo {
  std::string name;                           // as stored, "/" separated
  std::optional<std::uint64_t> declared_size; // uncompressed, from the directory
  bool is_directory = false;
};

class ZipArchive {
 public:
  // Reads the directory of the archive at `path`. The error is libarchive's
  // text (or the system's when the file cannot be opened).
  [[nodiscard]] static std::expected<ZipArchive, std::string> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  // Index of the first entry named exactly `name` (byte-wise, case-sensitive).
  std::optional<std::size_t> find(std::string_view name) const;

  // Streams the uncompressed bytes of entry `index` to `sink`; reading stops
  // early when the sink answers false. The error is libarchive's text, or
  // the cap's once the container as a whole gave kExtractionCap bytes.
  [[nodiscard]] std::expected<void, std::string> read(std::size_t index,
                                                      const std::function<bool(std::span<const char>)>& sink) const;

  // True once reads of this container reached kExtractionCap: the caller
  // fails the file with over_extraction_cap.
  bool over_cap() const { return bytes_read_ > kExtractionCap; }

 private:
  std::filesystem::path path_;
  std::vector<ZipEntryInfo> entries_;
  mutable std::uint64_t bytes_read_ = 0;  // by read(), over all entries
};

// The content of one entry as text (invalid UTF-8 replaced by U+FFFD), or
// nothing, with a warning on stderr, when the entry declares more than `cap`
// bytes, cannot be read, or yields more than `cap` bytes while inflating. At
// most cap + 1 bytes are ever held.
std::optional<std::string> read_zip_entry_capped(const ZipArchive& archive, std::size_t index,
                                                 std::string_view name, std::uint64_t cap = kZipEntryCap);

// The same text handed to `sink` block by block as the entry inflates, so the
// entry is never held whole; the sink answers false to stop reading (not a
// failure). False, with the same warnings, where read_zip_entry_capped gives
// nothing; the sink may have had part of the text by then.
bool stream_zip_entry_text(const ZipArchive& archive, std::size_t index, std::string_view name,
                           const std::function<bool(std::string_view)>& sink, std::uint64_t cap = kZipEntryCap);

// Checks every entry's declared size against the cap without inflating
// anything; the extraction error names the first problem.
vault::IngestionResult<void> zip_bomb_preflight(const std::filesystem::path& path, std::uint64_t cap = kZipEntryCap);

}  // namespace ingestion
