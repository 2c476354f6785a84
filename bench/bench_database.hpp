#pragma once
// A fresh encrypted database for one benchmark run, in
// <TMPDIR>/velmorant-<area>-bench-<pid> with its own key file. Aborts when it
// cannot be made: a benchmark without its data measures nothing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/core/schema.hpp"

namespace bench {

inline std::filesystem::path bench_folder(const std::string& area) {
  const char* tmp = std::getenv("TMPDIR");
  const auto dir = std::filesystem::path(tmp ? tmp : "/tmp") /
                   ("velmorant-" + area + "-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VELMORANT_DB_KEY_FILE", (dir / "db.key").c_str(), 1);
  return dir;
}

inline std::string fresh_database(const std::string& area, const std::string& file = "memory.db") {
  const std::string path = (bench_folder(area) / file).string();
  if (!db::init_database(path)) std::abort();
  return path;
}

}  // namespace bench
