#pragma once
// Event channels of the server-sent-event streams. A channel connects the
// senders (reply delivery, broadcasts) with one open stream response. Sending
// never waits. The stream ends when the sender side is closed (after what was
// queued has gone out) or when the client goes away; a channel whose reader is
// gone refuses further events. A reader that falls too far behind loses its
// stream instead of growing memory without bound.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/mutex.hpp"

namespace net {

struct SseEvent {
  std::string name;
  std::string data;
};

// "event: <name>\ndata: <data>\n\n". Data holding line breaks is split into
// several data lines so a line break can never end the event early; line
// breaks in the name are dropped, so a name cannot forge fields.
std::string sse_frame(const SseEvent& event);

class EventChannel {
 public:
  static constexpr std::size_t kMaxQueuedEvents = 1000;

  // Queues an event; false when the reader is gone, the sender side closed, or
  // the queue is full (which drops the stream).
  bool send(SseEvent event);
  // No more events: the stream ends once the queue has drained.
  void close_sender();
  // The client went away: later sends fail.
  void mark_reader_gone();

  // Reader side.
  std::optional<SseEvent> pop();
  // Sender closed and nothing left, or the reader is gone.
  bool finished() const;
  bool reader_gone() const;
  // Called (from any thread, without the channel's lock) whenever an event is
  // queued or the channel ends; replaces an earlier waker.
  void set_waker(std::function<void()> waker);
  std::chrono::steady_clock::time_point last_activity() const;

 private:
  void wake();
  mutable util::Mutex mutex_;
  std::deque<SseEvent> queue_ GUARDED_BY(mutex_);
  bool sender_closed_ GUARDED_BY(mutex_) = false;
  bool reader_gone_ GUARDED_BY(mutex_) = false;
  std::function<void()> waker_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point last_activity_ GUARDED_BY(mutex_) = std::chrono::steady_clock::now();
};

// The sending end held in the session map: dropping the last copy closes the
// channel's sender side.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  ~EventSender() { channel_->close_sender(); }
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  bool send(SseEvent event) { return channel_->send(std::move(event)); }
  const std::shared_ptr<EventChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace net
