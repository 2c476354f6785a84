/*
 * Checks start-up at two levels: argument scanning and context building are called in-process,
 * while the single-instance rule is tested by launching the built binary as child processes.
 * Program owns one child: the constructor spawns it with stdout and stderr on pipes,
 * wait_for_stdout blocks until a given text shows how far it has come, and finish reaps it and
 * collects the remaining output. Since stderr is read only there, err() stays empty until finish
 * has seen the exit.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "main/app_context.hpp"
#include "platform/current_paths.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_all;

TEST(ModeFlag, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<const char*> args;
    bool service;
  };
  // The whole argument has to match, case included, but it may stand at any position. An extra
  // dash, a leading space or "=1" makes it a different string.
  const Case cases[] = {
      {{"velmorant-rozor"}, false},
      {{"velmorant-rozor", "--service"}, true},
      {{"velmorant-rozor", "--minimized", "x", "--service", "y"}, true},
      {{"velmorant-rozor", "--Service"}, false},
      {{"velmorant-rozor", "-service"}, false},
      {{"velmorant-rozor", "---service"}, false},
      {{"velmorant-rozor", "--service=1"}, false},
      {{"velmorant-rozor", " --service"}, false},
      {{"--service"}, true},  // the program path is scanned too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::has_argument(c.args, app::kServiceArgument), c.service) << c.args.back();
  }
}

TEST(AppContext, BuildsTheDataFolderDefaultsAndSavedPort) {
  TempDir dir;
  // Two levels that do not exist yet, so the parents have to be created along with the data
  // folder.
  const auto base = dir.path() / "not" / "yet";
  ScopedEnv env("VELMORANT_CONFIG_DIR", base.string());
  auto ctx = app::build_app_context(base);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_TRUE(fs::is_directory(base / "VelmorantDrive"));
  EXPECT_EQ((*ctx)->db_path(), (base / "VelmorantDrive" / "memory.db").string());
  EXPECT_EQ((*ctx)->watch_path(), (base / "VelmorantDrive").string());
  EXPECT_EQ((*ctx)->mcp_port(), 3001);
  // Building the context also sets the paths that platform::current_paths reports, and the two
  // must agree.
  EXPECT_EQ(platform::current_paths(), (platform::CurrentPaths{(*ctx)->db_path(), (*ctx)->watch_path()}));

  // A saved port is taken; the saved paths are not.
  fs::create_directories(base / "VelmorantVault");
  write_all(base / "VelmorantVault" / "last_config.json",
            R"({"db_path": "/elsewhere/x.db", "watch_path": "/elsewhere", "mcp_port": 4000})");
  ctx = app::build_app_context(base);
  ASSERT_TRUE(ctx);
  EXPECT_EQ((*ctx)->mcp_port(), 4000);
  EXPECT_EQ((*ctx)->db_path(), (base / "VelmorantDrive" / "memory.db").string());

  // A null port falls back to the default 3001; it neither fails the start nor keeps the 4000 read
  // before.
  write_all(base / "VelmorantVault" / "last_config.json",
            R"({"db_path": "/elsewhere/x.db", "watch_path": "/elsewhere", "mcp_port": null})");
  EXPECT_EQ((*app::build_app_context(base))->mcp_port(), 3001);
}

TEST(AppContext, DataFolderThatCannotBeMadeIsFatal) {
  TempDir dir;
  // A regular file of the same name makes creating the folder fail whatever rights the test runs
  // with, even as root.
  write_all(dir.path() / "VelmorantDrive", "a file in the way");
  auto ctx = app::build_app_context(dir.path());
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error(), "Failed to create Velmorant Rozor directory");
}

TEST(AppContext, EmptyBaseFolderMeansTheCurrentFolder) {
  TempDir dir;
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  auto ctx = app::build_app_context("");
  // The working folder belongs to the whole process, so it is put back before an ASSERT can leave
  // the test early.
  fs::current_path(old);
  ASSERT_TRUE(ctx);
  EXPECT_EQ((*ctx)->db_path(), "VelmorantDrive/memory.db");
  EXPECT_TRUE(fs::is_directory(dir.path() / "VelmorantDrive"));
}

// The real program, started as a child with its own environment.
class Program {
 public:
  // Both lists are taken by value because posix_spawn wants writable char pointers. argv and envp
  // point into these strings, which stay alive until the spawn has returned.
  Program(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends themselves out of this child and later ones. The dup2 copies
    // on 1 and 2 do not carry the flag, so they survive the exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(binary().c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; if they stayed open, reading would never reach
    // end of file after the child is gone.
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // A child that finish() has reaped must not be signalled, since its pid may already belong to
    // another process. Otherwise the kill makes sure that a test that stops early leaves no
    // instance running for the next one.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  static const std::string& binary() {
    static const std::string path = std::string(VELMORANT_BINARY_DIR) + "/velmorant-rozor";
    return path;
  }

  // Reads stdout until it holds `text` (or the time is up).
  bool wait_for_stdout(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // One deadline covers the whole wait. Each poll gets only the time left, so a child that keeps
    // printing other text cannot extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (stdout_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // Zero means the child closed its stdout, so the text can no longer arrive.
      if (n <= 0) return false;
      stdout_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the exit (after an optional signal); the exit code, or -1.
  int finish(int signal = 0) {
    if (signal != 0) ::kill(pid_, signal);
    int status = 0;
    // 600 rounds of 50 ms give the child about 30 seconds. WNOHANG keeps a hung child from
    // blocking the test; after the time-out exited_ is still false, so the destructor kills it.
    // Death by a signal also gives -1.
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Runs after the exit, when the pipes may still hold the last output. The reads are non-blocking
  // so that a process which inherited a write end cannot hang the loops: an empty pipe gives -1, a
  // closed one 0, and both end them.
  void drain() {
    char buf[4096];
    ssize_t n;
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    while ((n = ::read(out_, buf, sizeof buf)) > 0) stdout_.append(buf, static_cast<std::size_t>(n));
    while ((n = ::read(err_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string stdout_, stderr_;
};

constexpr const char* kNotice =
    "[Velmorant] Another instance is already running (possibly as a background --service) \xE2\x80\x94 exiting this "
    "duplicate launch rather than opening a second window or starting a second backend.\n";

class SingleInstance : public ::testing::Test {
 protected:
  // This is the child's whole environment, with no DISPLAY passed on from the test. The runtime
  // and home folders are the same for all children of a test and only the base differs, so a
  // duplicate cannot be recognised by its base folder.
  std::vector<std::string> env(const fs::path& base) const {
    return {"VELMORANT_CONFIG_DIR=" + base.string(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
            "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  }
  TempDir runtime, home, bases, other;
};

TEST_F(SingleInstance, SecondLaunchInEitherModePrintsTheNoticeAndCreatesNothing) {
  // The first instance runs in desktop mode without a display (a service
  // needs a configured database; the lock is the same in both modes).
  Program first({}, env(bases.path() / "first"));
  // Without this wait the second launch could win the race and become the first instance.
  ASSERT_TRUE(first.wait_for_stdout("open the UI in a browser at http://127.0.0.1:")) << first.out();

  for (const char* second_mode : {"", "--service", "--minimized"}) {
    const auto base = other.path() / "fresh";  // another base folder still sees the lock
    std::vector<std::string> args;
    // An empty mode means no argument at all, not an empty one.
    if (*second_mode) args.push_back(second_mode);
    Program second(args, env(base));
    EXPECT_EQ(second.finish(), 0) << second_mode;
    EXPECT_EQ(second.err(), kNotice) << second_mode;
    EXPECT_EQ(second.out(), "") << second_mode;
    // Building the context would create this folder, so the duplicate has to leave before that
    // step.
    EXPECT_FALSE(fs::exists(base)) << second_mode;
  }
  // SIGTERM has to lead to an ordinary exit with code 0; a child killed by the signal would give
  // -1.
  EXPECT_EQ(first.finish(SIGTERM), 0);
  EXPECT_TRUE(first.out().ends_with("[Velmorant] Application shutting down.\n")) << first.out();

  // Once the first has ended, a launch starts normally.
  Program again({}, env(other.path() / "fresh"));
  EXPECT_TRUE(again.wait_for_stdout("open the UI in a browser at http://127.0.0.1:")) << again.err();
  EXPECT_TRUE(fs::is_directory(other.path() / "fresh" / "VelmorantDrive"));
  EXPECT_EQ(again.finish(SIGTERM), 0);
  EXPECT_EQ(again.err(), "");
}

}  // namespace
