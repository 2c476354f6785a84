/*
 * Tries a write at once with a busy wait of zero and, when SQLite reports a lock, parks it in a
 * map shared with one background writer. A mutex guards both the map and the flag that says a
 * writer is running, so no second writer starts while that flag is set.
 */
#include "db/core/write_when_free.hpp"

#include <sqlite3.h>

#include <map>
#include <utility>

#include "db/core/connection.hpp"
#include "util/background_work.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"

namespace db {

namespace {

struct Later {
  util::Mutex mutex;
  std::map<std::pair<std::string, std::string>, BookkeepingWrite> due GUARDED_BY(mutex);  // by file and key
  bool writing GUARDED_BY(mutex) = false;
};
Later& later() {
  static auto* writes = new Later;  // its writer may run past static destruction
  return *writes;
}

void write_due() {
  auto& l = later();
  for (;;) {
    decltype(l.due) due;
    {
      util::MutexLock lock(l.mutex);
      if (l.due.empty()) {
        // Cleared under the same lock that saw the map empty, so a write parked later starts a new
        // writer.
        l.writing = false;
        return;
      }
      // Taken out whole so the writes run without holding the mutex.
      due.swap(l.due);
    }
    for (auto& [where, write] : due) {
      auto conn = open_connection(where.first);
      if (!conn) continue;  // the file is gone or closed for good
      if (auto written = write(*conn); !written)
        util::console::err("Could not store " + where.second + ": " + written.error().message);
    }
  }
}

}  // namespace

SqlResult<void> write_when_free(Connection& conn, const std::string& db_path, const std::string& key,
                                BookkeepingWrite write) {
  auto written = [&] {
    const BusyWaitFor no_wait(conn, std::chrono::milliseconds(0));
    return write(conn);
  }();
  if (written || (written.error().code != SQLITE_BUSY && written.error().code != SQLITE_LOCKED)) return written;
  auto& l = later();
  {
    util::MutexLock lock(l.mutex);
    l.due[{db_path, key}] = std::move(write);
    if (l.writing) return {};
    l.writing = true;
  }
  util::run_in_background(write_due);
  return {};
}

}  // namespace db
