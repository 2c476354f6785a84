/*
 * Serves this device's facts, postings and provenance as one payload, and pulls the same payload
 * from a peer and merges it. The serving side reads every store before it writes any JSON, so a
 * failed read gives an error and no partial answer. The pulling side fetches and parses the whole
 * payload first, then merges section by section on the calling thread. Sections merged before a
 * failure are not undone here. Counts and conflicts from the stores are gathered in one
 * RecordsSyncStats, which decides whether a change event is sent.
 */
#include "device_sync/records_sync.hpp"

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/facts/fact_merge.hpp"
#include "db/postings/postings_sync.hpp"
#include "db/provenance/provenance_sync.hpp"
#include "device_sync/activity.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/record_exchange.hpp"
#include "util/console.hpp"

namespace device_sync::records_sync {

using util::Json;

namespace {

// Both limits are inclusive: exactly 50,000 items, or a text of exactly 120,000 bytes, still
// passes.
constexpr std::size_t kMaxPostingItems = 50'000;
constexpr std::size_t kMaxPostingTextBytes = 120'000;

// Database errors of both sides pass through here before they become text, because that text is
// handed to callers that log it.
std::string redacted(const db::DbError& e) { return db::fmt_db_error_redacted(e); }

}  // namespace

// The cap itself is allowed: 16777216 bytes pass and 16777217 are refused. The refusal of an
// oversized answer takes its wording from here too.
std::expected<std::uint64_t, std::string> check_payload_size(std::uint64_t length) {
  if (length > kMaxAnswerFrame)
    return std::unexpected(
        fmt::format("records-sync payload exceeds the {}-byte cap (announced {} bytes)", kMaxAnswerFrame, length));
  return length;
}

// Postings and documents are counted separately, so 50,000 of each is still accepted. The counts
// are checked first, which bounds the loop over the texts.
std::expected<void, std::string> validate_postings_section(const PostingsWireSection& section) {
  if (section.postings.size() > kMaxPostingItems || section.documents.size() > kMaxPostingItems)
    return std::unexpected(std::string("postings section exceeds maximum items limit"));
  for (const auto& posting : section.postings) {
    // Entries that are no objects, and texts that are missing or no strings, are not judged here;
    // this check concerns size alone.
    if (!posting.is_object()) continue;
    auto text = posting.find("posting_text");
    // The size is in bytes of the stored string, not characters, so a text with multi-byte
    // characters reaches the limit with fewer of them. The reference avoids copying a text just to
    // measure it.
    if (text != posting.end() && text->is_string() && text->get_ref<const std::string&>().size() > kMaxPostingTextBytes)
      return std::unexpected(std::string("a job posting's text exceeds the maximum size limit"));
  }
  return {};
}

namespace {

// The answer this device serves, paths relative to the sync root.
[[nodiscard]] std::expected<WirePayload, std::string> build_records_answer(const std::string& db_path,
                                                                           const std::string& sync_root) {
  // Five reads follow, each returning on its own error. The payload is put together only after the
  // last one, so a peer never takes a section that failed to load for an empty one.
  auto exported = db::postings::export_for_sync(db_path, sync_root);
  if (!exported) return std::unexpected(redacted(exported.error()));
  auto posting_tombstones = db::postings::list_tombstones(db_path);
  if (!posting_tombstones) return std::unexpected(redacted(posting_tombstones.error()));
  auto provenance = db::list_document_provenance(db_path, sync_root);
  if (!provenance) return std::unexpected(redacted(provenance.error()));
  auto facts = db::facts::fact_rows_for_sync(db_path);
  if (!facts) return std::unexpected(redacted(facts.error()));
  auto fact_tombstones = db::facts::load_fact_tombstones(db_path);
  if (!fact_tombstones) return std::unexpected(redacted(fact_tombstones.error()));
  WirePayload payload;
  // All three sections are set even when their lists are empty. The handler below relies on it
  // when it reads their sizes without a check.
  payload.facts = FactsWireSection{std::move(*facts), std::move(*fact_tombstones)};
  // The exported pair fills the section by position: postings first, then documents, then the
  // tombstones read separately.
  payload.postings = PostingsWireSection{std::move(exported->first), std::move(exported->second),
                                         std::move(*posting_tombstones)};
  payload.provenance = ProvenanceWireSection{std::move(*provenance)};
  return payload;
}

}  // namespace

// `db_path` is copied into both arguments. Moving it into one could empty it before the other is
// made, since the order in which arguments are evaluated is not fixed.
ProtocolHandler records_sync_protocol(std::string db_path, std::string sync_root) {
  return record_server(
      db_path, "records-sync", "records",
      [db_path, sync_root]() -> std::expected<RecordAnswer, std::string> {
        // Runs for each request, so every answer shows the stores as they are then, not as they
        // were at registration.
        auto payload = build_records_answer(db_path, sync_root);
        if (!payload) return std::unexpected(payload.error());
        return RecordAnswer{write_payload(*payload),
                            fmt::format("served {} fact(s), {} posting(s), {} provenance row(s)",
                                        payload->facts->rows.size(), payload->postings->postings.size(),
                                        payload->provenance->rows.size())};
      },
      [](Connection& connection, std::size_t length) -> asio::awaitable<std::string> {
        co_await connection.close(2, "records payload too large");
        // Calling error() without a check is valid only because record_server asks for a refusal
        // solely when the length is above the same cap.
        co_return check_payload_size(length).error();
      });
}

namespace {

// Merges a received payload: facts, then postings (after their limits), then
// provenance, each when present; the first failure ends it.
[[nodiscard]] std::expected<RecordsSyncStats, std::string> apply_records_payload(const std::string& db_path,
                                                                                 const std::string& sync_root,
                                                                                 const std::string& peer_device_id,
                                                                                 const std::string& own_device_id,
                                                                                 const WirePayload& payload) {
  RecordsSyncStats stats;
  if (payload.facts) {
    auto merged = db::facts::merge_peer_facts(db_path, peer_device_id, own_device_id, payload.facts->rows,
                                              payload.facts->tombstones);
    if (!merged) return std::unexpected(redacted(merged.error()));
    // The cast assigns just the fact counters of `stats` and leaves its other members alone.
    // Conflict details are added one by one, so those of facts and postings end up in one list.
    static_cast<db::facts::FactMergeCounts&>(stats) = *merged;
    for (auto& conflict : merged->conflict_details) push_conflict_detail(stats.conflict_details, std::move(conflict));
  }
  if (payload.postings) {
    // Checked after the facts were merged: a refused section ends the pull with the facts kept,
    // and neither postings nor provenance touched.
    if (auto valid = validate_postings_section(*payload.postings); !valid) return std::unexpected(valid.error());
    auto merged = db::postings::merge_remote_postings(db_path, sync_root, peer_device_id, own_device_id,
                                                      payload.postings->postings, payload.postings->documents,
                                                      payload.postings->tombstones);
    if (!merged) return std::unexpected(redacted(merged.error()));
    static_cast<db::postings::PostingsMergeCounts&>(stats) = *merged;
    for (auto& conflict : merged->conflict_details) push_conflict_detail(stats.conflict_details, std::move(conflict));
  }
  if (payload.provenance) {
    auto written = db::merge_document_provenance(db_path, sync_root, payload.provenance->rows);
    if (!written) return std::unexpected(redacted(written.error()));
    // Here the store returns a plain number of rows, not a set of counters.
    stats.provenance_updated = *written;
  }
  return stats;
}

}  // namespace

// Progress is announced before the dial, and success only after the merge and its reports. A
// return in between, from the fetch or from a store, skips guard.succeed().
std::expected<RecordsSyncStats, std::string> pull_records(Endpoint& endpoint, const std::string& db_path,
                                                          const std::string& sync_root, const std::string& device_id) {
  emit_sync_progress("pull", "records", "running", device_id, 0, 0);
  SyncProgressGuard guard(device_id, "pull", "records");
  auto fetched = fetch_record_payload<WirePayload>(endpoint, db_path, device_id, kRecordsSyncProtocol, "records-sync", read_payload);
  if (!fetched) return std::unexpected(fetched.error());
  const WirePayload& payload = *fetched;
  // The peer's id comes from the caller and this device's own id from the endpoint; the merges
  // take them in that order, and both are strings, so a swap would compile.
  auto stats = apply_records_payload(db_path, sync_root, device_id, node_id_text(endpoint.node_id()), payload);
  if (!stats) return std::unexpected(stats.error());
  util::console::out(fmt::format(
      "records-sync with {}: {} facts inserted, {} updated, {} deleted, {} conflict(s), {} dispute(s); {} postings "
      "inserted, {} updated, {} deleted; {} provenance updated",
      device_id, stats->facts_inserted, stats->facts_updated, stats->facts_deleted, stats->fact_conflicts,
      stats->disputes_created, stats->postings_inserted, stats->postings_updated, stats->postings_deleted,
      stats->provenance_updated));
  for (const auto& conflict : stats->conflict_details)
    util::console::out("records-sync with " + device_id + ": " + conflict.describe());
  // Conflicts alone are not counted as changes, but disputes and status changes are. Two facts
  // inserted and one dispute created give 3.
  const std::uint64_t fact_changes = stats->facts_inserted + stats->facts_updated + stats->facts_deleted +
                                     stats->facts_status_changed + stats->disputes_created;
  const std::uint64_t application_changes = stats->postings_inserted + stats->postings_updated + stats->postings_deleted;
  // A pull that changed nothing sends no event. One that updated provenance alone does, with both
  // counts in its message at 0.
  if (fact_changes > 0 || application_changes > 0 || stats->provenance_updated > 0) {
    emit_vault_data_changed({"facts", "postings", "files"},
                            fmt::format("Synced from a paired device: {} fact change(s), {} application change(s)",
                                        fact_changes, application_changes));
  }
  guard.succeed();
  return stats;
}

}  // namespace device_sync::records_sync
