/*
 * Turns one file into stored, embedded chunks and links it into the knowledge graph. process_file
 * supplies the standard embedder to process_file_with, which gets the text from extract_text by
 * the lower-case extension and hands it to index_text for chunking, storage and linking. Errors up
 * to and including storage are returned to the caller; the graph links come after storage, so
 * their failures are only printed. A PDF that cannot be parsed and a plain read over kTextReadCap
 * give a short descriptive text in place of an error, so such files stay findable.
 */
#include "ingestion/processing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "db/error.hpp"
#include "db/graph_links.hpp"
#include "db/provenance.hpp"
#include "ingestion/core/chunker.hpp"
#include "ingestion/core/embedder.hpp"
#include "ingestion/core/file_kinds.hpp"
#include "ingestion/extraction_utils.hpp"
#include "ingestion/html_text.hpp"
#include "ingestion/markup_text.hpp"
#include "ingestion/office_extract.hpp"
#include "ingestion/pdf_text.hpp"
#include "ingestion/project_links.hpp"
#include "ingestion/xml_text.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

// Lower case and without the dot; the comparison is exact, so "MP3" does not match until it has
// been lowered.
constexpr std::array<std::string_view, 11> kMediaExtensions = {"flac", "opus", "webm", "mp4", "mov", "m4a",
                                                               "mp3",  "wav",  "ogg",  "mkv", "aac"};
// Document formats that still get a searchable stub when they yield no text.
constexpr std::array<std::string_view, 9> kStubFormats = {"pdf", "xls", "odt", "ods", "odp",
                                                          "csv", "pptx", "docx", "xlsx"};

bool contains(auto const& list, std::string_view value) {
  for (std::string_view item : list)
    if (item == value) return true;
  return false;
}

// The file name for messages, or the whole path when it has none fit to show.
std::string display_name(std::string_view file_path) {
  const std::string name = std::filesystem::path(std::string(file_path)).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return std::string(file_path);
  return name;
}

// Takes the code as an argument because errno may change between the failing call and the building
// of the message.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Extracted text of one format rule, or the error that ends processing.
using TextResult = IngestionResult<std::string>;

// A failed extraction is still a success for the caller: the returned text names the document and
// the error, so the PDF is chunked and stored like one that was read.
TextResult pdf_rule(const std::string& file_path) {
  util::console::out(fmt::format("Extracting PDF text with {}: {}", kPdfExtractorName, file_path));
  auto text = extract_pdf_text(file_path);
  if (text) return std::move(*text);
  util::console::err(
      fmt::format("PDF extraction failed for {}: {}. Falling back to metadata extraction.", file_path, text.error()));
  return fmt::format(
      "Scanned or Unreadable PDF Document: {}\nThis document was ingested but its text layout could not be parsed "
      "automatically. (Error: {})",
      display_name(file_path), text.error());
}

TextResult no_reader(const std::string& file_path, std::string_view extension) {
  // Formats whose reader is not part of this build fail like a broken file:
  // nothing is indexed and the file is tried again on its next change.
  return std::unexpected(
      IngestionError::extraction(file_path, fmt::format("no text reader is available for .{} files", extension)));
}

// The text of a file by its format rule. Concept documents never reach here.
TextResult extract_text(const std::string& file_path, const std::string& extension, const std::string& db_path,
                        const StatusReporterPtr& reporter) {
  const std::filesystem::path path(file_path);
  if (extension == "pdf") return pdf_rule(file_path);
  if (extension == "docx") return extract_docx(path);
  if (extension == "pptx") return extract_pptx(path);
  if (extension == "odt") return extract_odt(path);
  if (extension == "odp") return extract_odp(path);
  if (extension == "epub" || extension == "mobi") return extract_epub(path);
  if (extension == "xlsx" || extension == "xls" || extension == "ods" || extension == "csv")
    return no_reader(file_path, extension);
  if (extension == "htm" || extension == "html" || extension == "xhtml") {
    util::console::out("Extracting HTML file: " + file_path);
    // An oversized file arrives here as its stub text, not as an error, and that stub then passes
    // through the markup extractor too.
    auto text = read_text_capped(file_path);
    if (!text) return text;
    return extract_html_text(*text);
  }
  if (extension == "xml") {
    auto text = read_text_capped(file_path);
    if (!text) return text;
    return extract_xml_text(*text);
  }
  if (extension == "rtf") {
    auto text = read_text_capped(file_path);
    if (!text) return text;
    return extract_rtf_text(*text);
  }
  if (is_media_file(extension)) {
    report_chunk_progress("Preparing audio/video transcription...", reporter);
    (void)db_path;
    return no_reader(file_path, extension);
  }
  // Whatever has no rule above, such as source code, ordinary Markdown or a file without an
  // extension, is read as plain text.
  return read_text_capped(file_path);
}

void report_db_failure(std::string_view what, const db::DbError& error) {
  util::console::err(fmt::format("{}{}", what, db::fmt_db_error_redacted(error)));
}

// Best effort: a failure is printed and dropped, since the chunks of the file are already stored
// when this runs.
void link_attended(const std::string& db_path, const std::string& file_path) {
  if (auto linked = db::ensure_attended_link(db_path, file_path); !linked)
    report_db_failure("Failed to link file to knowledge graph: ", linked.error());
}

void link_project_lines(const std::string& db_path, const std::string& text) {
  if (auto linked = link_project_membership(db_path, text); !linked)
    util::console::err("Knowledge Graph parsing error: " + linked.error().message);
}

// Everything after extraction: stub, chunking, storage and the graph.
IngestionResult<std::size_t> index_text(const std::string& file_path, const std::string& db_path,
                                        const std::string& extension, std::string text,
                                        const StatusReporterPtr& reporter, const ChunkEmbedder& embed) {
  // Blank text ends in success with zero chunks and nothing stored or linked, unless the extension
  // is in kStubFormats. A PDF gets here with blank text only when its extraction succeeded,
  // because pdf_rule writes its own text for a failure.
  if (util::trim(text).empty()) {
    util::console::out("Warning: No content extracted from " + file_path);
    if (extension.empty() || !contains(kStubFormats, extension)) return std::size_t{0};
    // The stub replaces the text, so the steps below chunk, store and link it like normal content.
    text = metadata_stub(file_path, "The file is indexed with a metadata stub so it remains searchable by filename.");
  }

  report_chunk_progress(fmt::format("Chunking extracted text ({} characters)...", util::char_count(text)), reporter);
  const std::vector<std::string> chunks = chunk_text(text);
  if (chunks.empty()) {
    util::console::out("Warning: No chunks generated from " + file_path);
    return std::size_t{0};
  }

  auto stored = store_chunks_with(
      db_path, file_path, chunks, [&reporter](const std::string& message) { report_chunk_progress(message, reporter); },
      embed);
  // Leaving here keeps the graph untouched when storage fails, so no link is made for a file whose
  // chunks were not stored.
  if (!stored) return std::unexpected(stored.error());
  const std::size_t count = *stored;
  util::console::out(fmt::format("Processed {} chunks from {}", count, file_path));

  // Source files, like the derived documents below, are linked as attended, but their text is not
  // passed to link_project_lines.
  if (is_code_file(file_path)) {
    util::console::out("Skipping semantic extraction for source file: " + file_path);
    link_attended(db_path, file_path);
    return count;
  }
  if (db::is_derived_document(db_path, file_path)) {
    util::console::out("Skipping semantic extraction for derived file: " + file_path);
    link_attended(db_path, file_path);
    return count;
  }

  report_chunk_progress("Extracting semantic entities and relationships...", reporter);
  // Neither link can stop the other or change the result; the count of stored chunks is returned
  // whatever happens to them.
  link_project_lines(db_path, text);
  link_attended(db_path, file_path);
  return count;
}

}  // namespace

bool is_media_file(std::string_view lower_extension) { return contains(kMediaExtensions, lower_extension); }

std::string metadata_stub(std::string_view file_path, std::string_view reason) {
  return fmt::format(
      "\nDocument: {}\nThis file was indexed but automated text extraction returned little or no content. {}",
      display_name(file_path), reason);
}

// Measures first and reads second, so an oversized file is turned away before memory is reserved
// for it. Callers cannot tell the stub from real content, as both come back as a success.
IngestionResult<std::string> read_text_capped(const std::string& file_path) {
  struct stat st{};
  if (::stat(file_path.c_str(), &st) != 0)
    return std::unexpected(IngestionError::extraction(file_path, errno_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly kTextReadCap bytes is still read in full; one byte more gives the stub.
  if (size > kTextReadCap) {
    util::console::err(fmt::format(
        "Warning: {} is {} bytes, exceeding the {} byte ingestion cap — indexing a metadata stub instead of reading "
        "the full file into memory",
        file_path, size, kTextReadCap));
    return metadata_stub(
        file_path, fmt::format("The file is {} bytes, over the {} byte size limit for full-text indexing.", size,
                               kTextReadCap));
  }

  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IngestionError::extraction(file_path, errno_text(errno)));
  std::string bytes;
  bytes.reserve(size);
  char buffer[65536];
  // Never more than the cap, even when the file grew since it was measured.
  while (bytes.size() < kTextReadCap) {
    // Bounds the last read: with 100 bytes left before the cap it asks for 100, not for the whole
    // buffer.
    const std::size_t want = std::min<std::size_t>(sizeof buffer, kTextReadCap - bytes.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the code is saved before the descriptor is released.
      const int error = errno;
      ::close(fd);
      return std::unexpected(IngestionError::extraction(file_path, errno_text(error)));
    }
    // Zero means end of file, which also covers a file that shrank after it was measured.
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Converted in one piece after the loop, so a multi-byte character split between two reads is
  // whole again.
  return lossy_utf8(bytes);
}

IngestionResult<std::size_t> process_file_with(const std::string& file_path, const std::string& db_path,
                                               const StatusReporterPtr& reporter, const ChunkEmbedder& embed) {
  const std::string extension = lower_extension(file_path);

  if (extension == "md") {
    auto text = read_text_capped(file_path);
    // A failed read is not reported here: control falls through to extract_text, which reads the
    // file again and returns the error. Markdown without front matter takes the same way and is
    // read twice.
    if (text && okf_sync::starts_with_front_matter(*text)) {
      // Concept documents have their own reader; without it the file fails
      // rather than being indexed as something it is not.
      return std::unexpected(
          IngestionError::extraction(file_path, "OKF parsing failed: no reader for concept documents is available"));
    }
  }

  auto text = extract_text(file_path, extension, db_path, reporter);
  if (!text) return std::unexpected(text.error());
  return index_text(file_path, db_path, extension, std::move(*text), reporter, embed);
}

IngestionResult<std::size_t> process_file(const std::string& file_path, const std::string& db_path,
                                          const StatusReporterPtr& reporter) {
  // The only difference from process_file_with is this fixed embedder; callers of the other
  // function can pass their own.
  return process_file_with(file_path, db_path, reporter, [](std::string_view text) { return embed_text(text); });
}

}  // namespace ingestion
