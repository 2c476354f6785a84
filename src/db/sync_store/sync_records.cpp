/*
 * Indexes JSON rows by one of their text members and names what differs between this device's rows
 * and a peer's. The indexes, the tombstone map and the pairing of posting documents read their
 * keys through one lookup that yields nothing for malformed rows, so these are skipped rather than
 * failing the whole batch. Field comparison walks sorted key sets, so the same input gives the
 * names in the same order. No state is kept between calls.
 */
#include "db/sync_store/sync_records.hpp"

#include <set>

#include <fmt/format.h>

namespace db {

using util::Json;

// The JSON library finds this through argument-dependent lookup, so it has to stay in the
// namespace of SyncConflict.
void to_json(Json& json, const SyncConflict& conflict) {
  Json out = Json::object();
  out["kind"] = conflict.kind;
  out["id"] = conflict.id;
  out["differing"] = conflict.differing;
  out["winner"] = conflict.winner;
  out["applied"] = conflict.applied;
  json = std::move(out);
}

std::string SyncConflict::describe() const {
  std::string names;
  for (const auto& d : differing) names += (names.empty() ? "" : ", ") + d;
  return fmt::format("{} {} differs in [{}]; {} wins{}", kind, id, names, winner,
                     applied ? " (peer's version written here)" : "");
}

void push_conflict_detail(std::vector<SyncConflict>& details, SyncConflict conflict) {
  // The size stops at kMaxConflictDetails, so it cannot serve as the total number of conflicts.
  if (details.size() < kMaxConflictDetails) details.push_back(std::move(conflict));
}

namespace {

// The pointer leads into `row` itself: it is good only while that row lives unchanged. Null covers
// a non-object row, a missing key and a value that is not a string.
const std::string* text_of(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::unordered_map<std::string, Json> index_by(const std::vector<Json>& rows, const char* key) {
  std::unordered_map<std::string, Json> out;
  for (const auto& row : rows) {
    if (const auto* id = text_of(row, key)) out[*id] = row;
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, Json> index_rows_by_id(const std::vector<Json>& rows) { return index_by(rows, "id"); }

std::unordered_map<std::string, std::string> collect_posting_tombstones(const std::vector<Json>& rows) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& row : rows) {
    const auto* id = text_of(row, "posting_id");
    const auto* at = text_of(row, "deleted_at");
    if (id && at) out[*id] = *at;
  }
  return out;
}

namespace task_sync {
std::unordered_map<std::string, Json> index_tasks_by_id(const std::vector<Json>& rows) { return index_by(rows, "id"); }
std::unordered_map<std::string, Json> index_tombstones_by_task_id(const std::vector<Json>& rows) {
  return index_by(rows, "task_id");
}
}  // namespace task_sync

namespace {

const Json& member_or_null(const Json& object, const std::string& key) {
  // One shared null lets a reference be returned for a missing key. A key absent on one side and
  // null on the other therefore reaches the comparison as two nulls.
  static const Json null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::set<std::string> keys_of(const Json& a, const Json& b) {
  std::set<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.insert(k);
  for (const auto& [k, v] : b.items()) keys.insert(k);
  return keys;
}

}  // namespace

std::vector<std::string> differing_fields(const Json& local, const Json& peer) {
  if (!local.is_object() || !peer.is_object()) {
    if (util::json_equal(local, peer)) return {};
    return {"(value)"};
  }
  std::vector<std::string> out;
  for (const auto& key : keys_of(local, peer)) {
    const Json& a = member_or_null(local, key);
    const Json& b = member_or_null(peer, key);
    if (util::json_equal(a, b)) continue;
    // Only "fields" is opened, and only one level deep: {"fields":{"a":1,"b":2}} against
    // {"fields":{"a":1,"b":3}} gives "fields.b". When one side has no such object, the plain name
    // "fields" is reported instead.
    if (key == "fields" && a.is_object() && b.is_object()) {
      for (const auto& field : keys_of(a, b)) {
        if (!util::json_equal(member_or_null(a, field), member_or_null(b, field))) out.push_back("fields." + field);
      }
      continue;
    }
    out.push_back(key);
  }
  return out;
}

std::vector<std::string> posting_differing_fields(const std::vector<Json>& here, const std::vector<Json>& peer) {
  const auto keyed = [](const std::vector<Json>& docs) {
    std::map<std::string, Json> out;
    for (const auto& d : docs) {
      if (const auto* path = text_of(d, "relative_path")) out[*path] = d;
    }
    return out;
  };
  const auto mine = keyed(here);
  const auto theirs = keyed(peer);
  std::vector<std::string> out;
  std::size_t only_here = 0, only_peer = 0;
  // A set, so a key that differs in several documents is named once: two documents with changed
  // titles give a single "documents.title".
  std::set<std::string> names;
  for (const auto& [path, doc] : mine) {
    auto it = theirs.find(path);
    if (it == theirs.end()) {
      ++only_here;
      continue;
    }
    for (const auto& name : differing_fields(doc, it->second)) names.insert("documents." + name);
  }
  for (const auto& [path, doc] : theirs) {
    if (!mine.contains(path)) ++only_peer;
  }
  if (only_here > 0) out.push_back(fmt::format("documents ({} only here)", only_here));
  if (only_peer > 0) out.push_back(fmt::format("documents ({} only on peer)", only_peer));
  out.insert(out.end(), names.begin(), names.end());
  if (out.empty()) {
    // The maps above ignore list order, so the lists are compared again position by position. With
    // a, b here and b, a on the peer, nothing differs by path, but index 0 does.
    bool same = here.size() == peer.size();
    for (std::size_t i = 0; same && i < here.size(); ++i) same = util::json_equal(here[i], peer[i]);
    if (!same) out.push_back("documents (order only)");
  }
  return out;
}

}  // namespace db
