/*
 * Builds the application's shared context: the thread pool, the port and the database and watch
 * paths. build_app_context creates the data folder, picks the port and pool size and constructs
 * the AppContext. The paths are not members: getters and setters go through the platform functions
 * for the current paths, so only the port needs this class's mutex.
 */
#include "main/app_context.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/current_paths.hpp"
#include "platform/last_config.hpp"
#include "util/mutex.hpp"

namespace app {

namespace {
constexpr std::string_view kDataFolderName = "VelmorantDrive";
constexpr std::string_view kDefaultDbFileName = "memory.db";
}  // namespace

bool has_argument(std::span<const char* const> args, std::string_view argument) {
  return std::any_of(args.begin(), args.end(),
                     [&](const char* arg) { return arg != nullptr && std::string_view(arg) == argument; });
}

Runtime::Runtime(std::size_t threads) : pool_(threads) {}

Runtime::~Runtime() { shutdown(); }

// The destructor calls this too, so after an explicit shutdown both steps run a second time. The
// stop comes first so that the join does not wait for work still queued.
void Runtime::shutdown() {
  pool_.stop();
  pool_.join();
}

AppContext::AppContext(std::shared_ptr<Runtime> runtime, std::string db_path, std::string watch_path,
                       std::uint16_t mcp_port)
    : runtime_(std::move(runtime)), mcp_port_(mcp_port) {
  set_paths(db_path, watch_path);
}

std::shared_ptr<Runtime> AppContext::runtime() const { return runtime_; }

std::string AppContext::db_path() const { return platform::active_db_path_or(""); }

std::string AppContext::watch_path() const { return platform::active_vault_root_or(""); }

std::uint16_t AppContext::mcp_port() const {
  util::MutexLock lock(mutex_);
  return mcp_port_;
}

void AppContext::set_db_path(std::string_view path) { platform::set_current_db_path(path); }

void AppContext::set_watch_path(std::string_view path) { platform::set_current_watch_path(path); }

void AppContext::set_paths(std::string_view db_path, std::string_view watch_path) {
  platform::set_current_paths_from_str(db_path, watch_path);
}

void AppContext::set_mcp_port(std::uint16_t port) {
  util::MutexLock lock(mutex_);
  mcp_port_ = port;
}

std::expected<SharedAppContext, std::string> build_app_context(const std::filesystem::path& base_dir) {
  const auto data_dir = base_dir / kDataFolderName;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec || !std::filesystem::is_directory(data_dir)) {
    return std::unexpected(std::string("Failed to create Velmorant Rozor directory"));
  }
  std::string db_path = (data_dir / kDefaultDbFileName).string();
  // The watch path is the data folder itself, so the default database file lies inside the watched
  // folder.
  std::string watch_path = data_dir.string();

  std::uint16_t port = kDefaultMcpPort;
  // The default port stays when no configuration loads or it holds no port.
  if (auto saved = platform::load_last_config(); saved && saved->mcp_port) port = *saved->mcp_port;

  // hardware_concurrency() may return 0 when the count is unknown: 0 or 1 gives 2 threads, 8 gives
  // 8.
  const auto threads = std::max(2u, std::thread::hardware_concurrency());
  auto runtime = std::make_shared<Runtime>(threads);
  return std::make_shared<AppContext>(std::move(runtime), std::move(db_path), std::move(watch_path), port);
}

std::expected<void, std::string> ensure_database_folder(const std::string& db_path) {
  const std::filesystem::path folder = std::filesystem::path(db_path).parent_path();
  std::error_code ec;
  // A bare file name such as memory.db has an empty parent, meaning the current directory, so
  // there is nothing to create.
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create the database folder '{}': {}", folder.string(), ec.message()));
  return {};
}

}  // namespace app
