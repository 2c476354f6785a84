#pragma once
// Shared helpers for tests: a temporary folder per test and an environment
// variable that is restored when the test ends.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/free_port.hpp"

namespace test_support {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_all(const std::filesystem::path& path);

void write_all(const std::filesystem::path& path, const std::string& content);

// The names of the entries of `dir`, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);

}  // namespace test_support

namespace test_support {

// Captures standard output for its lifetime; text() ends the capture. The
// capture also ends when the object goes out of scope, so a failed assertion
// never leaves it open for the next test.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text();

 private:
  bool open_ = true;
  std::string text_;
};

}  // namespace test_support
