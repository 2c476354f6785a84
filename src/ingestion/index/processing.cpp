/*
 * Turns one vault file into stored chunks and graph entries in two halves: prepare_document
 * extracts and chunks, finish_document embeds, stores and links, and process_file_with runs one
 * after the other. A Preparation travels between them: a count means the work is over already, a
 * PreparedDocument still has to be finished. Concept documents take a shorter way, since
 * prepare_document stores them itself. An error before the chunks are stored ends processing;
 * after that, a failed table or entity write is logged and the chunk count is still returned.
 */
#include "ingestion/index/processing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "db/graph/graph_links.hpp"
#include "db/provenance/provenance.hpp"
#include "db/graph/entities.hpp"
#include "db/graph/relationships.hpp"
#include "db/files/structured_tables.hpp"
#include "ingestion/index/concept_document.hpp"
#include "mirrors/concepts.hpp"
#include "ingestion/index/chunker.hpp"
#include "embedding/embedder.hpp"
#include "util/system_error.hpp"
#include "vault/file_kinds.hpp"
#include "vault/formats.hpp"
#include "vault/regular_file.hpp"
#include "ingestion/entities/entity_extraction.hpp"
#include "ingestion/entities/extraction_config.hpp"
#include "ingestion/entities/extraction_merge.hpp"
#include "ingestion/formats/extraction_utils.hpp"
#include "ingestion/formats/html_text.hpp"
#include "ingestion/formats/markup_text.hpp"
#include "ingestion/formats/office_extract.hpp"
#include "ingestion/formats/pdf_text.hpp"
#include "ingestion/entities/project_links.hpp"
#include "ingestion/entities/resume_detection.hpp"
#include "ingestion/formats/spreadsheet_extract.hpp"
#include "ingestion/media/transcription.hpp"
#include "ingestion/formats/xml_text.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

// Applies when the extraction settings name no threshold. It is a fraction, not a percentage: a
// confidence of 0.64 asks for the LLM, one of exactly 0.65 does not.
constexpr double kDefaultConfidenceThreshold = 0.65;
// The file name for messages, or the whole path when it has none fit to show.
std::string display_name(std::string_view file_path) {
  // A path that ends in a slash has an empty filename(), which is one way to get the whole path
  // back; a name that is not valid UTF-8 is the other.
  const std::string name = std::filesystem::path(std::string(file_path)).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return std::string(file_path);
  return name;
}

// "\nDocument: <name>\nThis file was indexed but automated text extraction
// returned little or no content. <reason>"
std::string metadata_stub(std::string_view file_path, std::string_view reason) {
  return fmt::format(
      "\nDocument: {}\nThis file was indexed but automated text extraction returned little or no content. {}",
      display_name(file_path), reason);
}

// What one format rule extracts: the text, and the tables of spreadsheets
// and CSV files.
struct Extracted {
  // For spreadsheets and CSV files this is rendered from the tables, so the entity pass has text
  // to read while chunking works on the rows.
  std::string text;
  // Unset for formats without tables, but set and possibly empty for a workbook that held none.
  // Readers therefore test both, as has_tables does.
  std::optional<std::vector<SheetTable>> tables;
};
using TextResult = vault::IngestionResult<std::string>;
using ExtractedResult = vault::IngestionResult<Extracted>;

// Lifts a text-only result into the shape the format rules share. The error passes through
// unchanged, so the caller sees the rule's own one.
ExtractedResult from_text(TextResult text) {
  if (!text) return std::unexpected(text.error());
  return Extracted{std::move(*text), std::nullopt};
}

// The text has to be rendered before the tables are moved into the result, as the move empties
// them. `workbook` picks the renderer: true for xlsx, xls and ods, false for csv.
ExtractedResult from_tables(vault::IngestionResult<std::vector<SheetTable>> tables, bool workbook) {
  if (!tables) return std::unexpected(tables.error());
  std::string text = workbook ? spreadsheet_text(*tables) : format_sheet_text(*tables);
  return Extracted{std::move(text), std::move(*tables)};
}

// Has three ways to fail: over a bound and without a reader are errors, while a PDF that the
// reader could not make sense of still counts as a success with a substitute text.
TextResult pdf_rule(const std::string& file_path) {
  util::console::out(fmt::format("Extracting PDF text with {}: {}", kPdfExtractorName, file_path));
  auto text = extract_pdf_text(file_path);
  if (text) return std::move(*text);
  const PdfFailure& failure = text.error();
  // Over a bound the file fails for good, as an office file past the cap
  // does; a reader that could not run fails it for now, not as unreadable.
  if (failure.kind == PdfFailure::Kind::OverBound)
    return std::unexpected(vault::IngestionError::over_limit(file_path, failure.message));
  if (failure.kind == PdfFailure::Kind::NoReader)
    return std::unexpected(vault::IngestionError::extraction(file_path, failure.message));
  util::console::err(fmt::format("PDF extraction failed for {}: {}. Falling back to metadata extraction.", file_path,
                                 failure.message));
  // Goes on as the document's text, so the name and the message are chunked and stored like
  // extracted text. Since it is not blank, chunk_document does not put its own stub in its place.
  return fmt::format(
      "Scanned or Unreadable PDF Document: {}\nThis document was ingested but its text layout could not be parsed "
      "automatically. (Error: {})",
      display_name(file_path), failure.message);
}

// `convert` is a plain function pointer, so a lambda passed here must capture nothing. A failed
// read returns before it is called.
TextResult read_then(const std::string& file_path, std::string (*convert)(std::string_view)) {
  auto text = read_text_capped(file_path);
  if (!text) return text;
  return convert(*text);
}

TextResult transcribe(const std::string& file_path, const std::string& db_path, const StatusReporterPtr& reporter) {
  report_chunk_progress("Preparing audio/video transcription...", reporter);
  std::filesystem::path base = std::filesystem::path(db_path).parent_path();
  // A bare database name such as "index.db" has an empty parent path; the working directory stands
  // for it then.
  if (base.empty()) base = ".";
  auto transcript = transcribe_media(std::filesystem::path(file_path), base,
                                     [&reporter](const std::string& message) { report_chunk_progress(message, reporter); });
  if (!transcript) return std::unexpected(vault::IngestionError::extraction(file_path, transcript.error()));
  return std::move(*transcript);
}

// The text (and tables) of a file by its format rule. Concept documents never
// reach here.
ExtractedResult extract_document(const std::string& file_path, const vault::FileFormat* format, const std::string& db_path,
                                 const StatusReporterPtr& reporter) {
  const std::filesystem::path path(file_path);
  // An extension without a known format gives a null pointer here and is read as plain text
  // instead of being refused.
  switch (format ? format->extractor : vault::Extractor::plain_text) {
    case vault::Extractor::csv: return from_tables(extract_csv(path), false);
    case vault::Extractor::xlsx: return from_tables(extract_xlsx(path), true);
    case vault::Extractor::xls: return from_tables(extract_xls(path), true);
    case vault::Extractor::ods: return from_tables(extract_ods(path), true);
    case vault::Extractor::pdf: return from_text(pdf_rule(file_path));
    case vault::Extractor::docx: return from_text(extract_docx(path));
    case vault::Extractor::pptx: return from_text(extract_pptx(path));
    case vault::Extractor::odt: return from_text(extract_odt(path));
    case vault::Extractor::odp: return from_text(extract_odp(path));
    case vault::Extractor::epub: return from_text(extract_epub(path));
    case vault::Extractor::html:
      util::console::out("Extracting HTML file: " + file_path);
      return from_text(read_then(file_path, [](std::string_view text) { return extract_html_text(text); }));
    case vault::Extractor::xml:
      return from_text(read_then(file_path, [](std::string_view text) { return extract_xml_text(text); }));
    case vault::Extractor::rtf:
      return from_text(read_then(file_path, [](std::string_view text) { return extract_rtf_text(text); }));
    case vault::Extractor::media: return from_text(transcribe(file_path, db_path, reporter));
    // With no default label, the compiler can warn about an extractor that has no case. Plain text
    // leaves the switch and is read by the return below it.
    case vault::Extractor::plain_text: break;
  }
  return from_text(read_text_capped(file_path));
}

// Gives 65.00 for 0.65; the callers add the percent sign in their messages.
std::string percent(double confidence) { return fmt::format("{:.2f}", confidence * 100.0); }

// Rule-based extraction, the fallback when its confidence is low, and the
// writes of what they found. Each failed write is reported and passed over.
void extract_entities(const std::string& db_path, const std::string& text, const EntityExtractionConfig& config) {
  util::console::out(fmt::format("Using extraction config with {} entity types, {} relationship types",
                                 config.entity_types.size(), config.relationships.size()));
  ExtractionResult result = fast_extract_entities(text, config);
  util::console::out(fmt::format("Fast extraction: {} entities, {} relationships, confidence: {}%",
                                 result.entities.size(), result.relationships.size(), percent(result.confidence)));

  const auto& settings = config.extraction_settings;
  const double threshold = settings.confidence_threshold.value_or(kDefaultConfidenceThreshold);
  // With fast_only set, the rule-based result stands however low its confidence is. An unset
  // fast_only counts as false, so the fallback is on unless the config turns it off.
  if (!settings.fast_only.value_or(false) && result.confidence < threshold) {
    util::console::out(fmt::format("Confidence low ({}%), attempting LLM fallback", percent(result.confidence)));
    auto fallback = run_llm_extraction(text, config);
    if (!fallback) {
      // The rule-based result is untouched at this point, so a failed LLM call costs just the
      // additions and the writes below go ahead.
      util::console::err("LLM extraction failed (non-fatal): " + fallback.error());
    } else {
      // The merge changes `result` in place, so its size is taken on both sides of it. From 4
      // entities and 3 relationships to 6 and 5, the message says +4; a merge that adds nothing
      // stays silent.
      const std::size_t before = result.entities.size() + result.relationships.size();
      merge_extraction_results(result, std::move(*fallback));
      const std::size_t after = result.entities.size() + result.relationships.size();
      if (after > before)
        util::console::out(fmt::format("LLM enhanced extraction: +{} entities/relationships, new confidence: {}%",
                                       after - before, percent(result.confidence)));
    }
  }

  for (const ExtractedEntity& entity : result.entities) {
    // A default Json value is null. Starting from an object makes an entity without metadata store
    // {} instead.
    util::Json metadata = util::Json::object();
    for (const auto& [key, value] : entity.metadata) metadata[key] = value;
    if (auto stored = db::upsert_entity(db_path, entity.id, entity.entity_type, entity.name, metadata); !stored)
      util::console::err(
          fmt::format("Failed to upsert entity {}: {}", entity.id, db::fmt_db_error_redacted(stored.error())));
  }
  for (const ExtractedRelationship& rel : result.relationships) {
    if (auto stored = db::add_relationship(db_path, rel.subject, rel.predicate, rel.object, rel.confidence); !stored)
      util::console::err(fmt::format("Failed to add relationship {} {} {}: {}", rel.subject, rel.predicate,
                                     rel.object, db::fmt_db_error_redacted(stored.error())));
  }
  util::console::out(
      fmt::format("Semantic extraction complete: {} entities, {} relationships added to knowledge graph",
                  result.entities.size(), result.relationships.size()));
}

void report_db_failure(std::string_view what, const db::DbError& error) {
  util::console::err(fmt::format("{}{}", what, db::fmt_db_error_redacted(error)));
}

// Called on each way out of finish_document once the chunks are stored, so a file gets its link
// even when semantic extraction is skipped for it.
void link_attended(const std::string& db_path, const std::string& file_path) {
  if (auto linked = db::ensure_attended_link(db_path, file_path); !linked)
    report_db_failure("Failed to link file to knowledge graph: ", linked.error());
}

// Reads the whole text and not the chunks, and needs no extraction config, so it can still run
// when that config failed to load.
void link_project_lines(const std::string& db_path, const std::string& text) {
  if (auto linked = link_project_membership(db_path, text); !linked)
    util::console::err("Knowledge Graph parsing error: " + linked.error().message);
}

// After extraction: the stub of an empty document, and chunking. Nothing to
// index is a count of 0.
Preparation chunk_document(const std::string& file_path, const vault::FileFormat* format, Extracted document,
                           const StatusReporterPtr& reporter) {
  // A reference into the parameter: the stub assigned below replaces the document's own text,
  // which is then what gets chunked and moved into the result.
  std::string& text = document.text;
  const bool has_tables = document.tables && !document.tables->empty();
  // Text of nothing but white space counts as empty, or such a file would be stored as a blank
  // document.
  if (util::trim(text).empty()) {
    util::console::out("Warning: No content extracted from " + file_path);
    // An unknown extension, or a format that does not ask for a stub, ends here as a success with
    // no chunks. The explicit std::size_t selects the count in the Preparation variant.
    if (!format || !format->stub_when_empty) return std::size_t{0};
    text = metadata_stub(file_path, "The file is indexed with a metadata stub so it remains searchable by filename.");
  }

  report_chunk_progress(fmt::format("Chunking extracted text ({} characters)...", util::char_count(text)), reporter);
  // Tables are chunked by row groups, so every chunk keeps its column names.
  std::vector<std::string> chunks = has_tables ? sheet_table_chunks(*document.tables) : chunk_text(text);
  // Tested apart from the blank text above, so that a PreparedDocument leaves here with at least
  // one chunk.
  if (chunks.empty()) {
    util::console::out("Warning: No chunks generated from " + file_path);
    return std::size_t{0};
  }
  // Text and tables are given away here, so whatever reads them, the chunking above all, has to
  // come earlier.
  return PreparedDocument{file_path, std::move(text), std::move(document.tables), std::move(chunks)};
}

}  // namespace

vault::IngestionResult<std::string> read_text_capped(const std::string& file_path) {
  auto file = vault::open_regular_file(file_path);
  if (!file) return std::unexpected(vault::IngestionError::extraction(file_path, file.error().text));
  // Measured on the open descriptor, not by path, so the size belongs to the very file that is
  // read below, even if the path is given to another file meanwhile.
  struct stat st{};
  if (::fstat(file->get(), &st) != 0)
    return std::unexpected(vault::IngestionError::extraction(file_path, util::errno_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The cap itself is allowed: 52,428,800 bytes are read in full, one more gives the stub. The
  // stub is returned as a success, so the caller indexes it and the file can be found by name.
  if (size > kTextReadCap) {
    util::console::err(fmt::format(
        "Warning: {} is {} bytes, exceeding the {} byte ingestion cap — indexing a metadata stub instead of reading "
        "the full file into memory",
        file_path, size, kTextReadCap));
    return metadata_stub(
        file_path, fmt::format("The file is {} bytes, over the {} byte size limit for full-text indexing.", size,
                               kTextReadCap));
  }

  std::string bytes;
  // One allocation for the measured size; the appends below need another only when the file has
  // grown since.
  bytes.reserve(size);
  char buffer[65536];
  // Never more than the cap, even when the file grew since it was measured.
  while (bytes.size() < kTextReadCap) {
    // The last request shrinks to what the cap leaves: with 100 bytes to go it asks for 100, not
    // 65,536.
    const std::size_t want = std::min<std::size_t>(sizeof buffer, kTextReadCap - bytes.size());
    const ssize_t got = ::read(file->get(), buffer, want);
    if (got < 0) {
      // A signal came in before any byte was read, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(vault::IngestionError::extraction(file_path, util::errno_text(errno)));
    }
    // End of file. A file that shrank after it was measured ends here early and gives what it
    // still has.
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // Valid text is handed on as read, not copied.
  if (util::is_valid_utf8(bytes)) return bytes;
  return util::lossy_utf8(bytes);
}

// An estimate from sizes, not from allocated capacity. Chunks are counted beside the text because
// they are copies of it, not views into it.
std::size_t PreparedDocument::bytes() const {
  std::size_t total = file_path.size() + text.size();
  for (const std::string& chunk : chunks) total += chunk.size();
  if (tables) {
    for (const SheetTable& table : *tables) {
      for (const std::string& header : table.headers) total += header.size();
      // Each cell costs its Json object, and a string cell its characters as well: a row of
      // "Total" and 12 adds two objects and 5 bytes.
      for (const auto& row : table.rows)
        for (const util::Json& cell : row)
          total += sizeof cell + (cell.is_string() ? cell.get_ref<const std::string&>().size() : 0);
    }
  }
  return total;
}

// Applies the same tests as the .md branch of prepare_document, so the two have to change
// together. why_not_a_concept gives a reason or nothing, and nothing means it is a concept. A file
// that cannot be read answers false.
bool stored_while_prepared(const std::string& file_path) {
  if (vault::lower_extension(file_path) != "md") return false;
  auto text = read_text_capped(file_path);
  return text && vault::okf_sync::starts_with_front_matter(*text) && !why_not_a_concept(*text);
}

std::vector<std::string> chunks_stored_while_prepared(const std::string& file_path) {
  if (!stored_while_prepared(file_path)) return {};
  // The concept's id depends on its folder, its body does not.
  auto parsed = mirrors::okf_sync::sync_okf_concept(file_path, std::filesystem::path(file_path).parent_path());
  // A failed parse is passed over without a message. The list is just a head start on embedding,
  // so an empty one says there is nothing to embed ahead.
  if (!parsed) return {};
  return chunk_text(parsed->body);
}

vault::IngestionResult<Preparation> prepare_document(const std::string& file_path, const std::string& db_path,
                                              const StatusReporterPtr& reporter, const ChunkEmbedder& embed,
                                              Vectors vectors) {
  const std::string extension = vault::lower_extension(file_path);

  // A .md file is read here to look for front matter, and one that describes a concept is stored
  // at once. The others go on to the common extraction below, which opens the file anew; a failed
  // read here goes the same way, unreported.
  if (extension == "md") {
    auto text = read_text_capped(file_path);
    const bool front_matter = text && vault::okf_sync::starts_with_front_matter(*text);
    // Empty in two cases, no front matter at all and front matter that is a concept's, which is
    // why front_matter is tested again in the second branch.
    const std::optional<std::string> not_concept = front_matter ? why_not_a_concept(*text) : std::nullopt;
    if (not_concept) {
      // An ordinary note after all: it goes on as any Markdown file, front
      // matter and all.
      util::console::out(
          fmt::format("Indexing {} as a Markdown note, not a concept document: {}", file_path, *not_concept));
    } else if (front_matter) {
      // The store step is passed in as a callback, so a concept's chunks go through
      // store_chunks_with and use the caller's `embed` and `vectors`, just as finish_document does
      // for other files.
      auto stored = process_concept_document(
          file_path, db_path, [&reporter](const std::string& message) { report_chunk_progress(message, reporter); },
          [&](const std::vector<std::string>& chunks) {
            return store_chunks_with(
                db_path, file_path, chunks,
                [&reporter](const std::string& message) { report_chunk_progress(message, reporter); }, embed,
                vectors);
          });
      if (!stored) return std::unexpected(stored.error());
      return Preparation{*stored};
    }
  }

  // Readers of formats other than text may take long (a transcription takes
  // minutes): nothing the caller batches waits on them.
  const vault::FileFormat* format = vault::find_format(extension);
  // An optional, because it is made on a condition yet has to outlive the if: it stays in force
  // through extraction and chunking until this function returns.
  std::optional<db::BatchCommittedOnExit::Apart> apart;
  if (format && format->extractor != vault::Extractor::plain_text) apart.emplace();
  auto document = extract_document(file_path, format, db_path, reporter);
  if (!document) return std::unexpected(document.error());
  // Whatever the format, no more text than the cap goes on to chunking.
  if (document->text.size() > kExtractionCap) return std::unexpected(over_extraction_cap(file_path));
  // Its result is a count when nothing could be indexed and a PreparedDocument otherwise; both are
  // successes to the caller.
  return chunk_document(file_path, format, std::move(*document), reporter);
}

vault::IngestionResult<std::size_t> finish_document(const PreparedDocument& document, const std::string& db_path,
                                             const StatusReporterPtr& reporter, const ChunkEmbedder& embed,
                                             Vectors vectors) {
  const std::string& file_path = document.file_path;
  const std::string& text = document.text;
  const bool has_tables = document.tables && !document.tables->empty();
  // The chunks go first, as this is the one step here whose failure returns an error. After it the
  // count is settled, and later trouble does not take it back.
  auto stored = store_chunks_with(
      db_path, file_path, document.chunks,
      [&reporter](const std::string& message) { report_chunk_progress(message, reporter); }, embed, vectors);
  if (!stored) return std::unexpected(stored.error());
  const std::size_t count = *stored;
  if (has_tables) {
    // Copied into the database's own table type: the document is const and still belongs to the
    // caller.
    std::vector<db::StructuredTable> tables;
    for (const SheetTable& t : *document.tables) tables.push_back({t.sheet_name, t.headers, t.rows});
    if (auto saved = db::store_structured_tables(db_path, file_path, tables); !saved)
      util::console::err(fmt::format("Failed to persist structured table data for {}: {}", file_path,
                                     db::fmt_db_error_redacted(saved.error())));
  }
  util::console::out(fmt::format("Processed {} chunks from {}", count, file_path));

  // Source files get no entities and no project lines, just the attended link. The test needs the
  // path alone.
  if (vault::is_code_file(file_path)) {
    util::console::out("Skipping semantic extraction for source file: " + file_path);
    link_attended(db_path, file_path);
    return count;
  }
  // Skips the same steps as for source files, but here the database decides and not the path.
  if (db::is_derived_document(db_path, file_path)) {
    util::console::out("Skipping semantic extraction for derived file: " + file_path);
    link_attended(db_path, file_path);
    return count;
  }

  report_chunk_progress("Extracting semantic entities and relationships...", reporter);
  auto config = load_extraction_config();
  // Neither the rules nor the LLM can run without a config. The project lines and the attended
  // link do not need one, so they are still made; the resume step is left out.
  if (!config) {
    util::console::err(fmt::format("Failed to load extraction config: {}, skipping semantic extraction", config.error()));
    link_project_lines(db_path, text);
    link_attended(db_path, file_path);
    return count;
  }
  extract_entities(db_path, text, *config);
  link_project_lines(db_path, text);
  link_attended(db_path, file_path);
  // Reached on the full path alone: source files, derived documents and a config that failed to
  // load have all returned by now.
  link_resume_entities(db_path, file_path, text);
  return count;
}

namespace {

// process_file with a given chunk embedder.
vault::IngestionResult<std::size_t> process_file_with(const std::string& file_path, const std::string& db_path,
                                                      const StatusReporterPtr& reporter, const ChunkEmbedder& embed) {
  auto prepared = prepare_document(file_path, db_path, reporter, embed);
  if (!prepared) return std::unexpected(prepared.error());
  // A count means there is nothing left to finish: the file gave no content, or it was a concept
  // that is stored already. Otherwise the variant holds its other alternative, so the get below
  // cannot throw.
  if (const auto* done = std::get_if<std::size_t>(&*prepared)) return *done;
  return finish_document(std::get<PreparedDocument>(*prepared), db_path, reporter, embed);
}

}  // namespace

vault::IngestionResult<std::size_t> process_file(const std::string& file_path, const std::string& db_path,
                                          const StatusReporterPtr& reporter) {
  // Texts are embedded during the call itself, so `vectors` keeps its default of made_here in both
  // halves.
  return process_file_with(file_path, db_path, reporter,
                           [](std::span<const std::string> texts) { return embedding::embed_texts(texts); });
}

}  // namespace ingestion
