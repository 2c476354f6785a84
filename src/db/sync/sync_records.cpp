/*
 * Turns lists of JSON rows into lookups by id and names the keys on which two versions of a row
 * disagree, so that a merge can report a conflict as JSON.
 */
#include "db/sync/sync_records.hpp"

#include <set>

namespace device_sync {

using util::Json;

Json SyncConflict::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["id"] = id;
  out["differing"] = differing;
  out["winner"] = winner;
  out["applied"] = applied;
  return out;
}

std::unordered_map<std::string, Json> index_rows_by_id(const std::vector<Json>& rows) {
  std::unordered_map<std::string, Json> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto it = row.find("id");
    if (it == row.end() || !it->is_string()) continue;
    // Assigning through operator[] rather than emplace is what lets a later row replace an earlier
    // one.
    out[it->get<std::string>()] = row;
  }
  return out;
}

namespace {

// Returns a reference, so the null for a missing key is a static that outlives the call. A missing
// key therefore compares equal to one holding null.
const Json& member_or_null(const Json& object, const std::string& key) {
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
    if (local == peer) return {};
    return {"(value)"};
  }
  std::vector<std::string> out;
  for (const auto& key : keys_of(local, peer)) {
    const Json& a = member_or_null(local, key);
    const Json& b = member_or_null(peer, key);
    if (a == b) continue;
    // With local {a:1, b:2} and peer {a:1, c:3} this adds "fields.b" and "fields.c". If only one
    // side holds an object, plain "fields" is reported.
    if (key == "fields" && a.is_object() && b.is_object()) {
      for (const auto& field : keys_of(a, b)) {
        if (member_or_null(a, field) != member_or_null(b, field)) out.push_back("fields." + field);
      }
      continue;
    }
    out.push_back(key);
  }
  return out;
}

}  // namespace device_sync
