#pragma once
// The user's decisions about facts: confirm (with edits), edit, reject,
// restore, delete, move, resolve a dispute, dismiss a dispute. Ids are trimmed;
// each statement commits on its own.
#include <cstdint>
#include <optional>
#include <string>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "db/facts/facts.hpp"
#include "util/json.hpp"

namespace db::facts {

inline constexpr std::string_view kActorDesktop = "user (desktop app)";
inline constexpr std::string_view kActorFactsFile = "user (facts.md)";

DbResult<util::Json> confirm_fact_with_conn(Connection& conn, const std::string& id, const util::Json* edits,
                                            std::string_view actor, bool refuse_if_disputed);
DbResult<util::Json> confirm_fact(const std::string& db_path, const std::string& id, const util::Json* edits,
                                  std::string_view actor);
DbResult<util::Json> edit_fact(const std::string& db_path, const std::string& id, const util::Json* edits);
// status: "rejected" or "inferred".
DbResult<util::Json> set_fact_status(const std::string& db_path, const std::string& id, std::string_view status,
                                     std::string_view actor);
DbResult<void> delete_fact(const std::string& db_path, const std::string& id);
DbResult<util::Json> recategorize_fact(const std::string& db_path, const std::string& id,
                                       const std::optional<std::string>& domain,
                                       const std::optional<std::string>& kind);
DbResult<util::Json> resolve_dispute(const std::string& db_path, const std::string& keep_id, const util::Json* edits,
                                     std::string_view actor);
DbResult<std::uint64_t> dismiss_dispute(const std::string& db_path, const std::string& id);

// Records a deletion for paired devices; an existing tombstone keeps the later time.
DbResult<void> save_fact_tombstone(Connection& conn, const std::string& fact_id, const std::string& deleted_at);

}  // namespace db::facts
