#pragma once
// Starting other programs by name (found through PATH), with an argv and
// never through a shell, their standard streams on /dev/null.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace platform {

struct ProcessExit {
  int wait_status = 0;  // as waitpid reports it
  bool timed_out = false;  // killed after the time limit
  bool success() const;
  // "exit status: 3", "signal: 9"
  std::string text() const;
};

// Runs `program` with `args` and waits at most `limit`; a program still
// running then is killed (with its process group) and reaped. The error is
// the system's text when it cannot be started.
[[nodiscard]] std::expected<ProcessExit, std::string> run_with_time_limit(const std::string& program,
                                                                          const std::vector<std::string>& args,
                                                                          std::chrono::milliseconds limit);

// Starts `program` in a session of its own and does not wait for it; a
// background thread reaps it when it ends.
[[nodiscard]] std::expected<void, std::string> start_detached(const std::string& program,
                                                              const std::vector<std::string>& args);

}  // namespace platform
