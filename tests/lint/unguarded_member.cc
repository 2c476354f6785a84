// Must not pass the lock check: a guarded member read without its mutex, and
// one written under a holder that has stepped out.
#include "util/mutex.hpp"

class Counter {
 public:
  int read() const { return value_; }
  void bump() {
    util::MutexLock lock(mutex_);
    lock.unlock();
    ++value_;
  }

 private:
  mutable util::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};

int main() {
  Counter c;
  c.bump();
  return c.read();
}
