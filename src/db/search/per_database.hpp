#pragma once
// One in-memory structure per database file (the vector matrix, the keyword
// index), shared by every connection to that file.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "db/core/sqlite.hpp"
#include "util/mutex.hpp"

namespace db {

// The file a connection's main database lives in ("" for one in memory).
inline std::string database_file(Connection& conn) {
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  return file ? file : "";
}

template <class T>
class PerDatabase {
 public:
  // The structure of `file`, made empty the first time. A process works on
  // one database at a time: making one frees those of files it left
  // (another file chosen, a test's folder) unless a caller still holds them.
  std::shared_ptr<T> get(const std::string& file) {
    util::MutexLock lock(mutex_);
    auto& slot = slots_[file];
    if (!slot) {
      slot = std::make_shared<T>();
      std::erase_if(slots_, [&](const auto& entry) { return entry.first != file && entry.second.use_count() == 1; });
    }
    return slots_[file];
  }
  std::shared_ptr<T> get(Connection& conn) { return get(database_file(conn)); }

  void clear() {
    util::MutexLock lock(mutex_);
    slots_.clear();
  }

 private:
  util::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<T>> slots_ GUARDED_BY(mutex_);
};

}  // namespace db
