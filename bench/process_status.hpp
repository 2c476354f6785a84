#pragma once
// This process's figures from /proc/self/status, for benchmarks that report
// memory and threads beside their timings.
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// The number of a /proc/self/status line ("Threads"; "VmRSS", "VmHWM" in kB),
// 0 when the line is missing.
inline long process_status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

}  // namespace bench
