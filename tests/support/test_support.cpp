#include "support/test_support.hpp"
#include "support/temp_folder.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() : path_(make_temp_folder("velmorant-test-")) {
  if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support

#include <gtest/gtest.h>

namespace test_support {

StdoutCapture::StdoutCapture() { testing::internal::CaptureStdout(); }

StdoutCapture::~StdoutCapture() {
  if (open_) (void)text();
}

std::string StdoutCapture::text() {
  if (open_) {
    text_ = testing::internal::GetCapturedStdout();
    open_ = false;
  }
  return text_;
}

}  // namespace test_support

#include "util/background_work.hpp"

namespace {

// Each test process gets a temporary folder of its own as $TMPDIR, removed
// at the end, so that what the program keeps in the temporary folder (the
// trace log, for one) goes with the test. Registered first: torn down last,
// after the background work has ended.
class PrivateTempEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR"); old != nullptr) old_ = old;
    folder_ = test_support::make_temp_folder("velmorant-tests-");
    if (folder_.empty()) return;
    setenv("TMPDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (folder_.empty()) return;
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string old_;
  std::string folder_;
};

const auto* const kPrivateTempEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTempEnvironment);

// Commands and the watcher leave detached work behind (a rescan after a
// wipe, debounce workers); the process must not end under it.
class BackgroundWorkEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(util::wait_for_background_work(std::chrono::seconds(120)))
        << "background work still running at the end of the tests";
  }
};

const auto* const kBackgroundWorkEnvironment = ::testing::AddGlobalTestEnvironment(new BackgroundWorkEnvironment);

}  // namespace
