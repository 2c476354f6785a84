// The one runner of other programs: exit statuses, standard error read line
// by line and capped, time limits that end everything the child started,
// and nothing of ours left open in a child.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/stall_deadline.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ChildFailure;
using platform::run_child;
using test_support::read_all;
using test_support::TempDir;
using test_support::write_all;

void write_script(const fs::path& path, const std::string& body) {
  write_all(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Waits, without a fixed time, until `done` holds (or a minute has passed).
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ChildProcess, ExitCodesStderrAndTimeouts) {
  TempDir dir;
  write_script(dir / "fail.sh", "echo first >&2\necho '  last line  ' >&2\nexit 3\n");
  write_script(dir / "slow.sh", "sleep 30 &\necho $! > \"$0.pid\"\nwait\n");
  platform::ChildOptions capture;
  capture.capture_stderr = true;
  std::vector<std::string> seen;
  capture.on_stderr_line = [&](const std::string& line) { seen.push_back(line); };
  auto failed = run_child((dir / "fail.sh").string(), {}, capture);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code(), 3);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->text(), "exit status: 3");
  EXPECT_EQ(failed->stderr_lines, (std::vector<std::string>{"first", "last line"}));
  EXPECT_EQ(seen, failed->stderr_lines);

  // Without capture, standard error goes nowhere; a name is found through PATH.
  auto quiet = run_child("sh", {"-c", "echo gone >&2; exit 0"});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->success());
  EXPECT_TRUE(quiet->stderr_lines.empty());

  // The time limit must reach the script's stall: it writes the pid file as
  // it starts waiting, and a limit a slow start used up runs again, longer.
  int polls = 0;
  const fs::path pid_file = dir / "slow.sh.pid";
  auto slow = test_support::with_limit_from_the_stall(
      std::chrono::milliseconds(300),
      [&](std::chrono::milliseconds limit) {
        fs::remove(pid_file);
        polls = 0;
        platform::ChildOptions quick;
        quick.timeout = limit;
        quick.poll = std::chrono::milliseconds(50);
        quick.on_poll = [&](long long) { ++polls; };
        return run_child((dir / "slow.sh").string(), {}, quick);
      },
      [&](const test_support::TimedAttempt&) {
        std::error_code ec;
        return fs::file_size(pid_file, ec) > 0 && !ec;
      });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ChildFailure::Timeout);
  EXPECT_GT(polls, 2);
  // What the child started went with it.
  const pid_t sleeper = std::stoi(read_all(pid_file));
  EXPECT_TRUE(eventually([&] { return ::kill(sleeper, 0) != 0 && errno == ESRCH; }));

  // Progress starts at 0 as the child starts, however soon it is done.
  std::vector<long long> ticks;
  platform::ChildOptions watched;
  watched.on_poll = [&](long long seconds) { ticks.push_back(seconds); };
  auto at_once = run_child("true", {}, watched);
  ASSERT_TRUE(at_once);
  EXPECT_TRUE(at_once->success());
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), 0);

  auto missing = run_child((dir / "absent").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ChildFailure::Start);
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

// When the program stops, the children it waits for end, each with all it
// started, whether their callers wait with a deadline or without; the callers
// hear that they were ended. A child started later runs as before, and sees
// the environment entries it was given beside ours.
TEST(ChildProcess, RunningChildrenEndWhenTheProgramStops) {
  TempDir dir;
  write_script(dir / "slow.sh", "sleep 30 &\necho $! > \"$0.$1.tmp\"\nmv \"$0.$1.tmp\" \"$0.$1.pid\"\nwait\n");
  const std::string script = (dir / "slow.sh").string();
  platform::ChildOptions with_deadline;
  with_deadline.timeout = std::chrono::minutes(5);
  auto waited = std::async(std::launch::async, [&] { return run_child(script, {"plain"}); });
  auto timed = std::async(std::launch::async, [&] { return run_child(script, {"timed"}, with_deadline); });
  ASSERT_TRUE(eventually([&] { return fs::exists(script + ".plain.pid") && fs::exists(script + ".timed.pid"); }));
  platform::end_running_children();
  for (auto* call : {&waited, &timed}) {
    auto ran = call->get();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, ChildFailure::Ended);
  }
  for (const char* which : {"plain", "timed"}) {
    const pid_t sleeper = std::stoi(read_all(script + "." + which + ".pid"));
    EXPECT_TRUE(eventually([&] { return ::kill(sleeper, 0) != 0 && errno == ESRCH; })) << which;
  }

  platform::ChildOptions told;
  told.environment = {"VELMORANT_TEST_WORD=given"};
  auto later = run_child("sh", {"-c", "test \"$VELMORANT_TEST_WORD\" = given && test -n \"$PATH\""}, told);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->success());
}

TEST(ChildProcess, CapturedOutputKeepsTheLastLinesUnderItsCap) {
  platform::ChildOptions capture;
  capture.capture_stderr = true;
  capture.capture_cap = 20;
  int lines = 0;
  capture.on_stderr_line = [&](const std::string&) { ++lines; };
  auto ran = run_child("sh", {"-c", "for i in 1 2 3 4 5 6 7 8 9; do echo line-$i >&2; done"}, capture);
  ASSERT_TRUE(ran);
  EXPECT_EQ(lines, 9);  // every line is handed on; only the kept ones are capped
  EXPECT_EQ(ran->stderr_lines, (std::vector<std::string>{"line-7", "line-8", "line-9"}));

  // A line that never ends is cut at the cap instead of held without bound.
  auto endless = run_child("sh", {"-c", "printf '%0100d' 0 >&2"}, capture);
  ASSERT_TRUE(endless);
  ASSERT_FALSE(endless->stderr_lines.empty());
  EXPECT_EQ(endless->stderr_lines, std::vector<std::string>{std::string(20, '0')});
}

TEST(ChildProcess, StandardOutputGoesToTheGivenDescriptor) {
  const int memory = ::memfd_create("child-output", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  platform::ChildOptions options;
  options.stdout_fd = memory;
  auto ran = run_child("sh", {"-c", "printf 'one\\ntwo'; echo gone >&2"}, options);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->success());
  std::string out(64, '\0');
  const ssize_t n = ::pread(memory, out.data(), out.size(), 0);
  ASSERT_GE(n, 0);
  out.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(out, "one\ntwo");
  ::close(memory);
}

TEST(ChildProcess, NoDescriptorOfOursReachesAChild) {
  // Opened the way a library might, without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const std::string check = "[ -e /proc/$$/fd/" + std::to_string(leaky) + " ] && echo leaked || echo clean";
  platform::ChildOptions capture;
  capture.capture_stderr = true;
  auto ran = run_child("sh", {"-c", "(" + check + ") >&2"}, capture);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stderr_lines, std::vector<std::string>{"clean"});

  TempDir dir;
  const std::string status = (dir / "status").string();
  ASSERT_TRUE(platform::start_detached("sh", {"-c", "(" + check + ") > '" + status + ".tmp'; mv '" + status + ".tmp' '" +
                                                        status + "'"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "status"); }));
  EXPECT_EQ(read_all(dir / "status"), "clean\n");
  ::close(leaky);

  EXPECT_FALSE(platform::start_detached("no-such-program-here", {}));
}

}  // namespace
