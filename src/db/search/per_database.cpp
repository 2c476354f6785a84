#include "db/search/per_database.hpp"

#include <array>
#include <cstdlib>

#include "db/core/connection.hpp"

namespace db {

namespace {

std::array<std::atomic<CommitWaker>, 4> g_wakers{};

void after_commit(const char* db_file) {
  const std::string file(db_file);
  for (auto& slot : g_wakers) {
    if (auto waker = slot.load(std::memory_order_acquire)) waker(file);
  }
}

}  // namespace

void wake_on_commits(CommitWaker waker) {
  for (auto& slot : g_wakers) {
    CommitWaker empty = nullptr;
    if (slot.load() == waker || slot.compare_exchange_strong(empty, waker)) break;
  }
  set_commit_listener(&after_commit);
  // The structures the wakers look up go at exit, while threads that write
  // (a watcher's batch) may still commit: from then on commits wake no one.
  static const bool unset_at_exit = std::atexit([] { set_commit_listener(nullptr); }) == 0;
  (void)unset_at_exit;
}

}  // namespace db
