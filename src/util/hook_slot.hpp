#pragma once
// A late-bound hook: a lower layer declares the slot and calls through it, a
// higher layer installs the function at start-up (src/main/wiring.cpp). Until
// something is installed, or after reset(), a call does nothing.
//
// Thread-safe. The installed value is shared, not copied, by each call, and a
// call runs outside the lock, so a hook may be replaced while another thread
// is inside it (that call finishes with the old value).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/mutex.hpp"

namespace util {

template <typename T>
class HookSlot {
 public:
  constexpr HookSlot() = default;
  HookSlot(const HookSlot&) = delete;
  HookSlot& operator=(const HookSlot&) = delete;

  // Installs `value`; an empty std::function clears the slot.
  void set(T value) {
    std::shared_ptr<const T> next;
    if (is_present(value)) next = std::make_shared<const T>(std::move(value));
    util::MutexLock lock(mutex_);
    value_.swap(next);
  }

  void reset() { set(T{}); }

  // The installed value; null when none.
  std::shared_ptr<const T> get() const {
    util::MutexLock lock(mutex_);
    return value_;
  }

  // Calls the installed function. Returns whether a function ran (void
  // hooks) or its result (nothing when none is installed).
  template <typename... Args>
  auto call(Args&&... args) const {
    using Result = std::invoke_result_t<const T&, Args...>;
    const auto hook = get();
    if constexpr (std::is_void_v<Result>) {
      if (!hook) return false;
      std::invoke(*hook, std::forward<Args>(args)...);
      return true;
    } else {
      if (!hook) return std::optional<Result>();
      return std::optional<Result>(std::invoke(*hook, std::forward<Args>(args)...));
    }
  }

 private:
  static bool is_present(const T& value) {
    if constexpr (std::is_constructible_v<bool, const T&>) {
      return static_cast<bool>(value);
    } else {
      return true;
    }
  }

  mutable util::Mutex mutex_;
  std::shared_ptr<const T> value_ GUARDED_BY(mutex_);
};

}  // namespace util
