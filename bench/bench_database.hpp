#pragma once
// A fresh encrypted database for one benchmark run, in
// <TMPDIR>/velmorant-<area>-bench-<pid> with its own key file, removed when
// the run ends. Aborts when it cannot be made: a benchmark without its data
// measures nothing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "db/schema.hpp"

namespace bench {

// The folders made for this run; removed when the benchmark ends normally.
struct BenchFolders {
  std::vector<std::filesystem::path> made;
  ~BenchFolders() {
    std::error_code ec;
    for (const auto& dir : made) std::filesystem::remove_all(dir, ec);
  }
};

inline std::filesystem::path bench_folder(const std::string& area) {
  static BenchFolders folders;
  const char* tmp = std::getenv("TMPDIR");
  const auto dir = std::filesystem::path(tmp ? tmp : "/tmp") /
                   ("velmorant-" + area + "-bench-" + std::to_string(::getpid()));
  if (std::filesystem::create_directories(dir)) folders.made.push_back(dir);
  ::setenv("VELMORANT_DB_KEY_FILE", (dir / "db.key").c_str(), 1);
  return dir;
}

inline std::string fresh_database(const std::string& area, const std::string& file = "memory.db") {
  const std::string path = (bench_folder(area) / file).string();
  if (!db::init_database(path)) std::abort();
  return path;
}

}  // namespace bench
