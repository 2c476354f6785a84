#pragma once
// The access-request store's table and the connection helpers it shares with
// the job postings store.
#include "db/connection.hpp"
#include "db/error.hpp"

namespace db::access_requests {

DbResult<void> ensure_table(Connection& conn);
DbResult<GatedConnection> open_conn(const std::string& db_path);
DbError sql_error_text(const SqliteError& error);

}  // namespace db::access_requests
