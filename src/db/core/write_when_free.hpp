#pragma once
// Bookkeeping writes (when an agent was last seen, when a token was last
// used) that a request must not wait for: a writer of its own (a batch of
// files being indexed) may hold the lock for a while, and every tool call
// would stand behind it.
#include <functional>
#include <string>

#include "db/core/sqlite.hpp"

namespace db {

using BookkeepingWrite = std::function<SqlResult<void>(Connection&)>;

// Runs `write` on `conn` (a connection to `db_path` outside a transaction)
// if the write lock is free now. When another writer holds it, `write` runs
// later on a background thread, which waits its turn as any writer does; a
// later write under the same `key` (same file) takes the place of one not
// run yet. Fails only with what `write` failed on when it ran now.
SqlResult<void> write_when_free(Connection& conn, const std::string& db_path, const std::string& key,
                                BookkeepingWrite write);

}  // namespace db
