// A thread's scheduler slice: asked for, it is what the kernel then reports,
// and the thread's nice value stays as it was.
#include "platform/thread_slice.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

TEST(ThreadSlice, AskedSliceIsReportedAndTheNiceValueKept) {
  // On a thread of its own: the test's main thread keeps its settings.
  std::thread([] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5), 0);
    if (!platform::ask_for_slice(700us)) {
      EXPECT_EQ(own_nice(), 5);
      GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
    }
    EXPECT_EQ(platform::thread_slice(), 700us);
    EXPECT_EQ(own_nice(), 5);
    ASSERT_TRUE(platform::ask_for_slice(2ms));
    EXPECT_EQ(platform::thread_slice(), 2ms);
    EXPECT_EQ(own_nice(), 5);
  }).join();
}

}  // namespace
