#pragma once
// Descriptors this process holds, for tests and benchmarks alike (no test
// framework here).
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// Descriptors of this process open on the database at `db_path` (its file,
// log and shared memory): an idle connection holds some.
inline int database_descriptors(const std::string& db_path) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with(db_path)) ++n;
  }
  return n;
}

}  // namespace test_support
