#include "db/core/log_restart.hpp"

#include <filesystem>
#include <map>
#include <thread>

#include "db/core/connection.hpp"
#include "util/background_work.hpp"
#include "util/expected.hpp"
#include "util/mutex.hpp"

namespace db {

namespace {

// Writers wait this long at most while older reads end; a search lasts a few
// milliseconds, a slow one on a loaded machine a few tens.
constexpr std::chrono::milliseconds kReaderWait{200};
// A committing writer copies back the log past a thousand pages after each
// commit and holds the checkpoint lock meanwhile; a start over finds it taken
// now and then and tries again.
constexpr int kAttempts = 20;
constexpr auto kRestartEvery = std::chrono::seconds(1);

struct Restarts {
  util::Mutex mutex;
  struct State {
    bool running = false;
    std::chrono::steady_clock::time_point next;
  };
  std::map<std::string, State> by_file GUARDED_BY(mutex);
};

Restarts& restarts() {
  static Restarts r;
  return r;
}

}  // namespace

DbResult<bool> restart_log(const std::string& db_path, std::chrono::milliseconds reader_wait, int attempts) {
  auto conn = VTRY(open_store(db_path));
  // The connection goes back to the pool with the usual wait.
  const BusyWaitFor waits(conn, reader_wait);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt));
    // The start over holds the write lock while it copies the log back: with
    // hundreds of megabytes in it (a mass delete beside searches) that took
    // longer than a writer's busy wait, and writes failed with "database is
    // locked". A passive copy first lets writers go on meanwhile, so the
    // start over copies only what came after it.
    (void)exec_draining_rows(conn, "PRAGMA wal_checkpoint(PASSIVE)");
    const auto began = std::chrono::steady_clock::now();
    auto checkpoint = VTRY(conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (VTRY(checkpoint.step()) && checkpoint.column_int(0) == 0) return true;
    // An attempt that waited for older reads held writers back all that
    // time; one that found the checkpoint lock taken returned at once.
    if (std::chrono::steady_clock::now() - began >= reader_wait / 2) return false;
  }
  return false;
}

void restart_long_log_in_background(const std::string& db_path) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(db_path + "-wal", ec);
  if (ec || bytes <= kLongLogBytes) return;
  auto& r = restarts();
  const auto now = std::chrono::steady_clock::now();
  {
    util::MutexLock lock(r.mutex);
    auto& state = r.by_file[db_path];
    if (state.running || now < state.next) return;
    state.running = true;
    state.next = now + kRestartEvery;
  }
  auto done = [db_path] {
    auto& r = restarts();
    util::MutexLock lock(r.mutex);
    r.by_file[db_path].running = false;
  };
  if (!util::start_in_background([db_path, done] {
        (void)restart_log(db_path, kReaderWait, kAttempts);
        done();
      }))
    done();
}

}  // namespace db
