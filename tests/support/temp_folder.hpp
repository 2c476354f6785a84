#pragma once
// The one maker of temporary folders for tests and benchmarks (free of the
// test framework so that benchmarks use it too).
#include <cstdlib>
#include <string>

namespace test_support {

// A new folder `<TMPDIR or /tmp>/<prefix>XXXXXX`; empty when none can be made.
inline std::string make_temp_folder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}

}  // namespace test_support
