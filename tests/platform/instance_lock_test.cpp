/*
 * Checks the lock that keeps a second instance out, using real lock files in temporary folders. An
 * attempt ends in one of three ways: a held lock, word that another holder exists, or an error
 * string. The two helpers tell the first two apart and are both false on an error. A lock lasts as
 * long as the result object that carries it, so a test keeps that object to hold the lock.
 */
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::acquire_instance_lock;
using platform::AlreadyRunning;
using platform::CreateLockDir;
using platform::InstanceLock;
using test_support::ScopedEnv;
using test_support::TempDir;

bool holds_lock(const std::expected<platform::InstanceLockResult, std::string>& r) {
  return r && std::holds_alternative<InstanceLock>(*r);
}
bool already_running(const std::expected<platform::InstanceLockResult, std::string>& r) {
  return r && std::holds_alternative<AlreadyRunning>(*r);
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstEnds) {
  TempDir dir;
  auto first = acquire_instance_lock(dir.path(), platform::kAppIdentifier, CreateLockDir::No);
  ASSERT_TRUE(holds_lock(first)) << (first ? "" : first.error());
  // Both holders live in this one process, so the lock has to conflict within a process too.
  EXPECT_TRUE(already_running(acquire_instance_lock(dir.path(), platform::kAppIdentifier, CreateLockDir::No)));
  // Another name is another lock.
  EXPECT_TRUE(holds_lock(acquire_instance_lock(dir.path(), "other.app", CreateLockDir::No)));

  // Assigning an error destroys the InstanceLock inside `first`, which releases the lock.
  first = std::unexpected(std::string("released"));
  // The file stays behind; a stale file never blocks.
  EXPECT_TRUE(fs::exists(dir.path() / "com.projectvelmorant.app.lock"));
  EXPECT_TRUE(holds_lock(acquire_instance_lock(dir.path(), platform::kAppIdentifier, CreateLockDir::No)));

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "com.projectvelmorant.app.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, MissingFolderIsCreatedOnlyWhenAsked) {
  TempDir dir;
  // Neither `a` nor `b` exists, so the call with Yes has to make both levels.
  const auto missing = dir.path() / "a" / "b";
  EXPECT_FALSE(acquire_instance_lock(missing, platform::kAppIdentifier, CreateLockDir::No));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(holds_lock(acquire_instance_lock(missing, platform::kAppIdentifier, CreateLockDir::Yes)));
}

TEST(InstanceLock, RefusesALinkInPlaceOfTheLockFile) {
  TempDir dir;
  // The link dangles: an open that followed it and created the file would leave `elsewhere`
  // behind.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "com.projectvelmorant.app.lock");
  EXPECT_FALSE(acquire_instance_lock(dir.path(), platform::kAppIdentifier, CreateLockDir::No));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(InstanceLock, LivesInTheRuntimeFolderElseTheFallback) {
  TempDir runtime;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(platform::instance_lock_dir("/base"), runtime.path());
  }
  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(platform::instance_lock_dir("/base"), fs::path("/base"));
  // A variable that names a folder which does not exist counts like an unset one.
  ScopedEnv missing("XDG_RUNTIME_DIR", (runtime.path() / "gone").string());
  EXPECT_EQ(platform::instance_lock_dir("/base"), fs::path("/base"));
}

}  // namespace
