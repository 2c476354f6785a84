#pragma once
// The one way the program starts other programs: an argv, never a shell; a
// name without "/" is found through PATH. Each child gets a session of its
// own (so a kill reaches whatever it started), an empty signal mask,
// standard input on /dev/null, standard output on /dev/null unless a
// descriptor is given for it, and no descriptor of ours but what is asked
// for.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildOptions {
  std::filesystem::path working_dir;  // empty: inherit
  // A descriptor of ours that becomes the child's standard output (a memory
  // file the caller reads once the child has ended); -1: /dev/null.
  int stdout_fd = -1;
  // Longer than this, the child's session is killed and reaped; none: wait
  // as long as it runs.
  std::optional<std::chrono::milliseconds> timeout;
  // While waiting with a timeout or on_poll: how often to look, and the
  // whole seconds elapsed handed to on_poll: 0 as the child starts, then
  // after each look that finds it still running.
  std::chrono::milliseconds poll{10};
  std::function<void(long long seconds)> on_poll;
  // Off: standard error goes to /dev/null. On: it is read line by line; each
  // trimmed, non-empty line goes to on_stderr_line as it comes, and the last
  // lines, up to capture_cap bytes, are kept in the result.
  bool capture_stderr = false;
  std::size_t capture_cap = 64 * 1024;
  std::function<void(const std::string&)> on_stderr_line;
  // "NAME=value" entries the child's environment holds beside ours.
  std::vector<std::string> environment;
};

struct ChildResult {
  int wait_status = 0;                    // as waitpid reports it
  std::vector<std::string> stderr_lines;  // with capture_stderr
  // The exit status, or 128 + the signal that ended it.
  int exit_code() const;
  bool success() const;
  // "exit status: 3", "signal: 9"
  std::string text() const;
};

// Ended: end_running_children ended it (the program is stopping).
enum class ChildFailure { Start, Wait, Timeout, Ended };
struct ChildError {
  ChildFailure kind;
  int error_number = 0;  // Start, Wait: the system's error
  std::string message;   // its text
};

// Runs `program` with `args` and waits for it.
[[nodiscard]] std::expected<ChildResult, ChildError> run_child(const std::string& program, const std::vector<std::string>& args,
                                                 const ChildOptions& options = {});

// Kills (with all they started) the children that run_child waits for now;
// each of those calls answers ChildFailure::Ended. For a program that stops:
// nothing it runs outlives it.
void end_running_children();

// Starts `program` with `args` and does not wait for it; a background thread
// reaps it when it ends. The error is the system's text when it cannot start.
[[nodiscard]] std::expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
