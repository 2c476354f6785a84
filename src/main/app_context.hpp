#pragma once
// The application context: one per process, built at start-up and shared by
// every desktop command behind one mutex. The lock is held only to copy or
// replace a field; nothing slow runs under it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "util/mutex.hpp"

namespace app {

inline constexpr std::string_view kWindowTitle = "Velmorant Rozor - Personal Memory Engine";
inline constexpr std::uint16_t kDefaultMcpPort = 3001;
inline constexpr std::string_view kServiceArgument = "--service";
inline constexpr std::string_view kMinimizedArgument = "--minimized";

// True when one of `args` (program path included) equals `argument` exactly:
// "--Service", "-service" and "--service=1" are other arguments.
bool has_argument(std::span<const char* const> args, std::string_view argument);

// The multi-threaded async runtime that desktop commands and background tasks
// run on.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Waits for the queued work to finish and the threads to end.
  void shutdown();

 private:
  boost::asio::thread_pool pool_;
};

// The database and watch paths live in the process-wide current paths
// (platform/current_paths.hpp), which this class reads and writes: there is
// one copy, so a path the UI changes is the one every module sees.
class AppContext {
 public:
  // Makes (db_path, watch_path) the current paths.
  AppContext(std::shared_ptr<Runtime> runtime, std::string db_path, std::string watch_path, std::uint16_t mcp_port);

  std::shared_ptr<Runtime> runtime() const;
  std::string db_path() const;
  std::string watch_path() const;
  std::uint16_t mcp_port() const;
  void set_db_path(std::string_view path);
  void set_watch_path(std::string_view path);
  void set_paths(std::string_view db_path, std::string_view watch_path);
  void set_mcp_port(std::uint16_t port);

 private:
  mutable util::Mutex mutex_;
  std::shared_ptr<Runtime> runtime_;  // set once, never replaced
  std::uint16_t mcp_port_ GUARDED_BY(mutex_);
};

using SharedAppContext = std::shared_ptr<AppContext>;

// Builds the context over `base_dir`: creates <base>/VelmorantDrive (the data
// folder, also the first watch path) with its parents, names memory.db in it
// as the database, records the pair as the current paths and takes the port of
// the saved configuration (3001 without one). The error is the fatal
// diagnostic, "Failed to create Velmorant Rozor directory" when the data folder
// cannot be made.
[[nodiscard]] std::expected<SharedAppContext, std::string> build_app_context(const std::filesystem::path& base_dir);

// The folder of a database the user named is made when missing, in both
// modes; the error names the folder and the reason.
[[nodiscard]] std::expected<void, std::string> ensure_database_folder(const std::string& db_path);

}  // namespace app
