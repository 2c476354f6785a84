#pragma once
// One in-memory structure per database file (the vector matrix, the keyword
// index), shared by every connection to that file.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/core/sqlite.hpp"
#include "db/search/vector_index.hpp"
#include "util/background_work.hpp"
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
    {
      // Every search looks its structures up: they share the lock.
      util::ReaderLock lock(mutex_);
      if (auto it = slots_.find(file); it != slots_.end()) return it->second;
    }
    util::WriterLock lock(mutex_);
    auto& slot = slots_[file];
    if (!slot) {
      slot = std::make_shared<T>();
      std::erase_if(slots_, [&](const auto& entry) { return entry.first != file && entry.second.use_count() == 1; });
    }
    return slots_[file];
  }
  std::shared_ptr<T> get(Connection& conn) { return get(database_file(conn)); }
  // The structure of `file` when one is made; null otherwise.
  std::shared_ptr<T> find(const std::string& file) {
    util::ReaderLock lock(mutex_);
    auto it = slots_.find(file);
    return it != slots_.end() ? it->second : nullptr;
  }

  void clear() {
    util::WriterLock lock(mutex_);
    slots_.clear();
  }

 private:
  util::SharedMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<T>> slots_ GUARDED_BY(mutex_);
};

// The rows the change log names, each as read after the log entry that last
// named it: every search whose snapshot is past that entry (and that sees no
// later one for the row) reads it alike, so a changed row is read from the
// file once, not again by each search beside a writer. A null value is a row
// that is gone. Kept for one token (counters made anew start the log over),
// at most kMostKept rows. Thread-safe.
template <class V>
class RowsAsChanged {
 public:
  using Value = std::shared_ptr<const V>;
  static constexpr std::size_t kMostKept = 8192;

  // For each of `changed` (each with a rowid and the log entry that last
  // named it, `last`): the row as kept, or none when not kept (a row whose
  // `last` is 0 never is). One taking of the lock for them all.
  std::vector<std::optional<Value>> find_each(const std::string& token,
                                              const std::vector<vector_index::ChangedRow>& changed) {
    std::vector<std::optional<Value>> out(changed.size());
    util::MutexLock lock(mutex_);
    if (token != token_) return out;
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if (changed[i].last == 0) continue;
      if (auto it = rows_.find(Key{changed[i].rowid, changed[i].last}); it != rows_.end()) out[i] = it->second;
    }
    return out;
  }
  struct Kept {
    std::int64_t rowid, last;
    Value value;
  };
  // Past kMostKept rows the ones kept longest go, as many as come: the rows
  // let go of are freed after the lock, a few at a time, so that no search
  // frees thousands of rows while the others wait for the lock.
  void keep_each(const std::string& token, std::vector<Kept> rows) {
    std::vector<Value> dropped;
    std::unordered_map<Key, Value, KeyHash> other_token;
    util::MutexLock lock(mutex_);
    if (token != token_) {
      other_token.swap(rows_);
      order_.clear();
      token_ = token;
    }
    for (auto& row : rows) {
      const Key key{row.rowid, row.last};
      if (rows_.emplace(key, std::move(row.value)).second) order_.push_back(key);
    }
    while (rows_.size() > kMostKept) {
      auto it = rows_.find(order_.front());
      order_.pop_front();
      if (it == rows_.end()) continue;
      dropped.push_back(std::move(it->second));
      rows_.erase(it);
    }
  }

 private:
  struct Key {
    std::int64_t rowid, last;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::int64_t>{}(k.rowid) * 1000003u ^ std::hash<std::int64_t>{}(k.last);
    }
  };
  util::Mutex mutex_;
  std::string token_ GUARDED_BY(mutex_);
  std::unordered_map<Key, Value, KeyHash> rows_ GUARDED_BY(mutex_);
  std::deque<Key> order_ GUARDED_BY(mutex_);  // the keys of rows_, oldest first
};

// The last value a search made beside one published state for its snapshot
// (whose counters are `stamp`): what the searches after it of the same
// snapshot beside the same state would make alike (one commit is seen by many
// searches). The state itself is not held: a state let go of (the matrix or
// index made anew) is freed, and matches nothing. Thread-safe.
template <class State, class V>
class LastBeside {
 public:
  std::shared_ptr<const V> find(const std::shared_ptr<const State>& state, const vector_index::ChangeStamp& stamp) {
    util::MutexLock lock(mutex_);
    return last_.is(state, stamp) ? last_.value : nullptr;
  }

  // The value kept for `state` and `stamp`, else the one `make` returns (an
  // expected shared_ptr to a V; kept unless null or a failure). A commit
  // reaches the searches running beside it at once, and each would read the
  // same rows again: while one makes the value of a state and snapshot, the
  // others of the same wait for it instead. Where it made none, each makes
  // its own.
  template <class Make>
  auto find_or_make(const std::shared_ptr<const State>& state, const vector_index::ChangeStamp& stamp, Make&& make)
      -> decltype(make()) {
    bool mine = false;
    {
      util::MutexLock lock(mutex_);
      for (;;) {
        if (last_.is(state, stamp)) return last_.value;
        if (!making_ || !making_for_.is(state, stamp)) break;
        ++waiting_;
        made_.wait(lock);
        --waiting_;
      }
      if (!making_) {
        making_ = true;
        making_for_ = Last{state, stamp.token, stamp.generation, stamp.logged, nullptr};
        mine = true;
      }
    }
    // The others are let go of however the make ends, a throw included.
    struct Done {
      LastBeside& self;
      bool mine;
      std::shared_ptr<const V> made;
      ~Done() {
        if (mine) self.finish_making(std::move(made));
      }
    } done{*this, mine, nullptr};
    auto made = make();
    if (mine && made && *made) done.made = *made;
    return made;
  }

 private:
  // Keeps what the maker made (unless null) for the state and snapshot it
  // was made for, and wakes the searches that wait for it.
  void finish_making(std::shared_ptr<const V> made) {
    Last before;  // let go of after the lock
    bool waited_for = false;
    {
      util::MutexLock lock(mutex_);
      making_ = false;
      waited_for = waiting_ > 0;
      if (made) {
        making_for_.value = std::move(made);
        before = std::exchange(last_, std::move(making_for_));
      }
      making_for_ = Last{};
    }
    if (waited_for) made_.notify_all();
  }

  struct Last {
    std::weak_ptr<const State> state;
    std::string token;
    std::int64_t generation = -1, logged = 0;
    std::shared_ptr<const V> value;

    bool is(const std::shared_ptr<const State>& other, const vector_index::ChangeStamp& stamp) const {
      // The same state: a state freed since leaves a block no later state shares.
      const bool same_state = !state.owner_before(other) && !other.owner_before(state);
      return same_state && token == stamp.token && generation == stamp.generation && logged == stamp.logged;
    }
  };
  util::Mutex mutex_;
  std::condition_variable_any made_;
  Last last_ GUARDED_BY(mutex_);
  bool making_ GUARDED_BY(mutex_) = false;
  int waiting_ GUARDED_BY(mutex_) = 0;
  Last making_for_ GUARDED_BY(mutex_);
};

// Each structure's readers are woken by every commit to their file: a
// structure adds its waker once (at most four), and each is called with the
// path of the file after a commit on any of the process's connections to it,
// on the committing thread (so it must return at once).
using CommitWaker = void (*)(const std::string& db_file);
void wake_on_commits(CommitWaker waker);

// A value published whole and never changed after: readers copy the pointer
// (holding the lock only for that), a writer swaps in the next value.
template <class T>
class Published {
 public:
  std::shared_ptr<const T> get() {
    util::ReaderLock lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> old;  // let go of after the lock
    util::WriterLock lock(mutex_);
    old = std::exchange(value_, std::move(next));
  }

 private:
  util::SharedMutex mutex_;
  std::shared_ptr<const T> value_ GUARDED_BY(mutex_);
};

// The one reader of a structure's rows: rounds (each brings the structure up
// to date) run one at a time on a thread of its own, counted background work,
// while someone asks for them. Whoever asks never waits: a reader at work does
// one more round.
class OneReader {
 public:
  using Round = std::function<void()>;

  // Asks for a round of `round`, starting the reader unless it is at work.
  // `round` must keep the reader's owner alive. False when nothing was started.
  bool ask(Round round) {
    wanted_.store(true);
    if (held_.load()) return false;
    if (reading_.exchange(true)) return false;
    if (util::start_in_background([this, round] { rounds(round); })) return true;
    reading_.store(false);
    return false;
  }
  // Takes the reader's part for a round on the caller's thread; false when the reader is at work.
  bool try_take() { return !reading_.exchange(true); }
  // Gives it back after such a round, starting the reader if rounds were asked for meanwhile.
  void give_back(Round round) {
    reading_.store(false);
    if (wanted_.load()) ask(std::move(round));
  }
  bool busy() const { return reading_.load(); }

  // For tests: while held, rounds asked for wait until let go (asked again).
  static void hold(bool held) { held_.store(held); }

 private:
  void rounds(const Round& round) {
    for (;;) {
      while (wanted_.exchange(false)) round();
      reading_.store(false);
      // One who asked after the last round found the reader at work.
      if (!wanted_.load() || reading_.exchange(true)) return;
    }
  }

  std::atomic<bool> reading_{false};
  std::atomic<bool> wanted_{false};
  static inline std::atomic<bool> held_{false};
};

}  // namespace db
