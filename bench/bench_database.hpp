#pragma once
// A fresh encrypted database for one benchmark run, in
// <TMPDIR>/velmorant-<area>-bench-XXXXXX with its own key file, removed when
// the run ends. Aborts when it cannot be made: a benchmark without its data
// measures nothing.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "db/schema.hpp"
#include "support/temp_folder.hpp"

namespace bench {

// The folders made for this run, by area; removed when the benchmark ends normally.
struct BenchFolders {
  std::map<std::string, std::filesystem::path> made;
  ~BenchFolders() {
    std::error_code ec;
    for (const auto& [area, dir] : made) std::filesystem::remove_all(dir, ec);
  }
};

// The run's folder for `area` (the same one each time it is asked for), and
// its key file as the database key.
inline std::filesystem::path bench_folder(const std::string& area) {
  static BenchFolders folders;
  auto it = folders.made.find(area);
  if (it == folders.made.end()) {
    const std::string dir = test_support::make_temp_folder("velmorant-" + area + "-bench-");
    if (dir.empty()) std::abort();
    it = folders.made.emplace(area, dir).first;
  }
  ::setenv("VELMORANT_DB_KEY_FILE", (it->second / "db.key").c_str(), 1);
  return it->second;
}

inline std::string fresh_database(const std::string& area, const std::string& file = "memory.db") {
  const std::string path = (bench_folder(area) / file).string();
  if (!db::init_database(path)) std::abort();
  return path;
}

}  // namespace bench
