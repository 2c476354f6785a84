/*
 * Reads and sets the calling thread's scheduling attributes through raw system calls. A request
 * reads the current attributes, replaces the slice, writes them back and reads once more, so
 * policy and nice value carry over.
 */
#include "platform/thread_slice.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

// The kernel's scheduling attributes as its first version laid them out.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime_ns = 0;  // for the fair policies, the slice
  std::uint64_t deadline_ns = 0;
  std::uint64_t period_ns = 0;
};
static_assert(sizeof(SchedAttr) == 48);

bool read_attr(SchedAttr& attr) {
  return ::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u) == 0;
}

}  // namespace

bool ask_for_slice(std::chrono::microseconds slice) {
  SchedAttr attr;
  if (!read_attr(attr)) return false;
  // Under the deadline policy the same field is a runtime budget, so other policies are turned
  // away before anything is written.
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH && attr.policy != SCHED_IDLE) return false;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return false;
  // The set call can succeed on a kernel that ignores or adjusts the slice, so only an exact match
  // counts.
  return thread_slice() == slice;
}

std::chrono::microseconds thread_slice() {
  SchedAttr attr;
  if (!read_attr(attr)) return std::chrono::microseconds{0};
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(attr.runtime_ns));
}

}  // namespace platform
