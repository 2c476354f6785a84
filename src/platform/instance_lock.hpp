#pragma once
// Single-instance lock: an exclusive flock on "<name>.lock" in $XDG_RUNTIME_DIR
// (else in the base folder). The kernel drops the lock when the process ends or
// crashes, so a stale file never blocks a later launch.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

inline constexpr std::string_view kAppIdentifier = "com.projectvelmorant.app";

// Holds the lock for its lifetime (the descriptor stays open).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_ = -1;
};

struct AlreadyRunning {};

using InstanceLockResult = std::variant<InstanceLock, AlreadyRunning>;

// Folder of the lock file: $XDG_RUNTIME_DIR when it names a folder, else
// `fallback_dir` (the base folder).
std::filesystem::path instance_lock_dir(const std::filesystem::path& fallback_dir);

// Takes the lock file `dir`/<name>.lock. AlreadyRunning when another process
// holds it. The error is the system's text (the file cannot be opened or locked).
// A missing `dir` is created only when `create_dir` says so: a duplicate launch
// must create nothing, and it finds the folder the first launch made.
enum class CreateLockDir { No, Yes };
[[nodiscard]] std::expected<InstanceLockResult, std::string> acquire_instance_lock(const std::filesystem::path& dir,
                                                                                   std::string_view name,
                                                                                   CreateLockDir create_dir);

}  // namespace platform
