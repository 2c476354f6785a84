/*
 * Formats server-sent events and passes them from senders to one stream's reader through a
 * mutex-guarded queue. Changes are made under the lock and wake() follows after its release, so a
 * woken reader learns what happened from pop() and finished().
 */
#include "net/event_stream.hpp"
#include "util/mutex.hpp"

namespace net {

std::string sse_frame(const SseEvent& event) {
  std::string out = "event: ";
  for (char c : event.name)
    if (c != '\n' && c != '\r') out.push_back(c);
  out += "\n";
  std::size_t start = 0;
  for (;;) {
    // Data "a\nb" gives two data lines; empty data still gives one, empty.
    std::size_t nl = event.data.find('\n', start);
    out += "data: ";
    out.append(event.data, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += "\n";
  return out;
}

bool EventChannel::send(SseEvent event) {
  {
    util::MutexLock lock(mutex_);
    if (reader_gone_ || sender_closed_) return false;
    // With 1000 events unread, the next one is dropped along with the backlog, and reader_gone()
    // below turns the answer false.
    if (queue_.size() >= kMaxQueuedEvents) {
      reader_gone_ = true;
      queue_.clear();
    } else {
      queue_.push_back(std::move(event));
    }
  }
  wake();
  return !reader_gone();
}

void EventChannel::close_sender() {
  {
    util::MutexLock lock(mutex_);
    if (sender_closed_) return;
    sender_closed_ = true;
  }
  wake();
}

void EventChannel::mark_reader_gone() {
  {
    util::MutexLock lock(mutex_);
    reader_gone_ = true;
    queue_.clear();
  }
  wake();
}

std::optional<SseEvent> EventChannel::pop() {
  util::MutexLock lock(mutex_);
  if (queue_.empty() || reader_gone_) return std::nullopt;
  SseEvent e = std::move(queue_.front());
  queue_.pop_front();
  // Only a delivered event moves this time; sends and empty pops leave it.
  last_activity_ = std::chrono::steady_clock::now();
  return e;
}

bool EventChannel::finished() const {
  util::MutexLock lock(mutex_);
  return reader_gone_ || (sender_closed_ && queue_.empty());
}

bool EventChannel::reader_gone() const {
  util::MutexLock lock(mutex_);
  return reader_gone_;
}

void EventChannel::set_waker(std::function<void()> waker) {
  util::MutexLock lock(mutex_);
  waker_ = std::move(waker);
}

std::chrono::steady_clock::time_point EventChannel::last_activity() const {
  util::MutexLock lock(mutex_);
  return last_activity_;
}

void EventChannel::wake() {
  std::function<void()> waker;
  {
    util::MutexLock lock(mutex_);
    // The copy lets the waker run unlocked, so it may still run just after set_waker() replaced
    // it.
    waker = waker_;
  }
  if (waker) waker();
}

}  // namespace net
