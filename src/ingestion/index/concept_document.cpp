/*
 * Tells whether a Markdown text reads as a concept, and carries a concept file into the graph.
 * process_concept_document picks the root folder, parses the file against it, settles one id,
 * stores the entity, passes the body's chunks to the caller's writer and then stores the links.
 * The id is settled before the first write because the entity and the relationships both use it.
 * Parse and chunk errors end the run, as do entity errors other than a reserved id, while link
 * errors are printed and passed over.
 */
#include "ingestion/index/concept_document.hpp"

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/files/watch_roots.hpp"
#include "db/graph/entities.hpp"
#include "db/graph/graph_links.hpp"
#include "db/graph/relationships.hpp"
#include "ingestion/index/chunker.hpp"
#include "mirrors/concepts.hpp"
#include "mirrors/front_matter.hpp"
#include "platform/current_paths.hpp"
#include "util/console.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "vault/file_kinds.hpp"

namespace ingestion {

namespace {

// The search starts again from the front after each cut, so a piece formed by the text closing up
// is removed too: with "../", the text "....//" becomes "../" and then nothing. `piece` must not
// be empty, since an empty one is found at 0 for ever.
void remove_all(std::string& text, std::string_view piece) {
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece)) text.erase(pos, piece.size());
}

// The folder concept ids are relative to: the first watch folder that holds
// the file, else the active vault root (".").
std::string concept_root_for(const std::string& db_path, const std::string& file_path) {
  // Where watch folders nest, the order of the list decides, not the depth. A list that cannot be
  // read ends in the same fallback as one without a match.
  if (auto roots = db::list_watch_roots(db_path)) {
    for (const auto& root : *roots) {
      if (util::path_is_within(root.root_id, file_path)) return root.root_id;
    }
  }
  return platform::active_vault_root_or(".");
}

// The start of what a concept whose YAML was refused was remembered as.
constexpr std::string_view kRefusedYaml = "OKF parsing failed: YAML parsing failed: ";

// A task or outcome file the program writes is its record's own item in the
// graph: the record's id, which its front matter names, and no second entity
// made from the file. A file there that names no record is read as any concept.
std::optional<std::string> own_record_id(const std::string& root, const std::string& file_path,
                                         const mirrors::okf_sync::OkfFrontmatter& front) {
  if (!vault::is_own_mirror_file(root, file_path)) return std::nullopt;
  const char* key = front.type == "Task" ? "task_id" : front.type == "Outcome" ? "outcome_id" : nullptr;
  if (!key) return std::nullopt;
  const auto it = front.extra.find(key);
  // An id that is missing, not a string or empty counts as no record, so the caller goes on with
  // the concept id made from the file.
  if (it == front.extra.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> why_not_a_concept(std::string_view text) {
  auto parts = mirrors::split_front_matter(text);
  if (!parts) {
    if (parts.error() == mirrors::FrontMatterFault::NoOpening) return "it has no front matter";
    return "its front matter has no closing \"---\" line";
  }
  if (parts->yaml.empty()) return "its front matter is empty";
  auto front = mirrors::okf_sync::parse_frontmatter(parts->yaml);
  if (!front) return "YAML parsing failed: " + front.error();
  return std::nullopt;
}

// The match is on stored text: if kRefusedYaml were reworded, reasons remembered under the old
// wording would no longer be recognised.
bool skip_reason_outdated(std::string_view reason) { return reason.starts_with(kRefusedYaml); }

std::string concept_link_object_id(std::string_view target) {
  std::string id(target);
  // The longer piece has to go first: taking "./" out of "../topics" would leave ".topics".
  remove_all(id, "../");
  remove_all(id, "./");
  while (id.ends_with(".md")) id.resize(id.size() - 3);
  return id;
}

vault::IngestionResult<std::size_t> process_concept_document(const std::string& file_path, const std::string& db_path,
                                                      const ConceptProgress& progress,
                                                      const ConceptChunkWriter& store_chunks) {
  auto say = [&](const std::string& message) {
    if (progress) progress(message);
    else util::console::out(message);
  };
  const std::string root = concept_root_for(db_path, file_path);

  say("Parsing OKF document...");
  auto parsed = mirrors::okf_sync::sync_okf_concept(file_path, root);
  if (!parsed) {
    std::string message = "OKF parsing failed: " + to_string(parsed.error());
    if (parsed.error().kind == mirrors::okf_sync::OkfError::Kind::Yaml)
      return std::unexpected(vault::IngestionError::refused(file_path, std::move(message)));
    return std::unexpected(vault::IngestionError::extraction(file_path, std::move(message)));
  }
  const mirrors::okf_sync::OkfConcept& concept_record = *parsed;
  const std::optional<std::string> record = own_record_id(root, file_path, concept_record.frontmatter);
  const std::string id = record.value_or(concept_record.concept_id);

  say(record ? "Linking the file to its record: " + id : "Creating entity for concept: " + id);
  // For a file that belongs to a record, an empty successful result takes the place of the upsert,
  // so the error check below serves both cases and no entity is written.
  const auto stored = record ? db::DbResult<util::Json>(util::Json())
                             : db::upsert_entity(db_path, id, concept_record.frontmatter.type,
                                                 concept_record.frontmatter.title.value_or(id),
                                                 mirrors::okf_sync::concept_metadata(concept_record));
  if (!stored) {
    // A reserved id does not end the run: the entity is left as it is, a message is printed, and
    // chunks and links are still handled under `id`. Other errors are returned.
    if (stored.error().kind != db::DbError::Kind::ReservedEntityId)
      return std::unexpected(vault::IngestionError::embedding("Failed to create entity for OKF concept: " +
                                                       db::fmt_db_error_redacted(stored.error())));
    util::console::err(fmt::format(
        "Refusing to overwrite reserved entity id '{}' from ingested file {} — only the dedicated profile.md sync "
        "path may update the user profile entity",
        stored.error().detail, file_path));
  }

  say(fmt::format("Chunking markdown body ({} characters)...", util::char_count(concept_record.body)));
  const std::vector<std::string> chunks = chunk_text(concept_record.body);
  std::size_t stored_chunks = 0;
  // A body without words never reaches the writer, and the answer is then 0.
  if (!chunks.empty()) {
    auto written = store_chunks(chunks);
    // Returning here leaves the links unwritten, while an entity stored above stays.
    if (!written) return std::unexpected(written.error());
    stored_chunks = *written;
  }

  say(fmt::format("Processing {} markdown links...", concept_record.links.size()));
  for (const auto& link : concept_record.links) {
    const std::string predicate = link.predicate.value_or("REFERENCES");
    const std::string object = concept_link_object_id(link.target);
    if (auto added = db::add_relationship(db_path, id, predicate, object, 1.0); !added)
      util::console::err(fmt::format("Failed to create relationship {} -[{}]-> {}: {}", id, predicate, object,
                                     db::fmt_db_error_redacted(added.error())));
  }
  if (auto linked = db::ensure_attended_link(db_path, file_path); !linked)
    util::console::err("Failed to link OKF file to knowledge graph: " + db::fmt_db_error_redacted(linked.error()));

  // The link count is of links found in the file, including those whose relationship could not be
  // stored.
  util::console::out(fmt::format("Processed OKF concept '{}' with {} chunks and {} links", id, stored_chunks,
                                 concept_record.links.size()));
  return stored_chunks;
}

}  // namespace ingestion
