/*
 * Exercises the loading of a device key, which takes no arguments and finds its source through
 * process-wide state. Where VELMORANT_DEVICE_KEY_FILE names a path, the key lives in that file as
 * hex text; without the variable it lives in the credential store. Each test therefore sets the
 * variable before its first load and then compares the returned key with what the file or the
 * in-memory store holds. The failure tests also check that an unreadable or malformed key gives an
 * error rather than a fresh key.
 */
#include "device_sync/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "platform/credential_store.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// The digits start with "9d61", so upper-casing those four puts the first bad symbol at index 1,
// not 0.
const std::string kDigits = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The mask drops the file type bits, leaving permissions to compare with 0600 or 0700. Since st
// starts zeroed, a failed stat gives 0 and the comparison fails.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Success maps to an empty string, so a load that unexpectedly succeeds fails the comparison with
// an expected message.
std::string error_of(const std::expected<device_sync::DeviceKey, std::string>& r) { return r ? "" : r.error(); }

TEST(DeviceKey, FirstCallCreatesAPrivateFileOnceAndLaterCallsReadIt) {
  TempDir dir;
  // Neither parent folder exists yet, so the first load has to create both.
  const fs::path file = dir / "new" / "deeper" / "device.key";
  ScopedEnv env("VELMORANT_DEVICE_KEY_FILE", file.string());
  auto first = device_sync::load_or_create_device_key();
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string text = test_support::read_all(file);
  EXPECT_EQ(text, util::to_hex(*first));  // 64 lower-case digits, nothing else
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  auto second = device_sync::load_or_create_device_key();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
}

TEST(DeviceKey, ConcurrentFirstCallsEndWithOneKey) {
  TempDir dir;
  ScopedEnv env("VELMORANT_DEVICE_KEY_FILE", (dir / "device.key").string());
  // Declared after dir and env, so it is destroyed before them: a future from std::async waits for
  // its call when destroyed, and an early return by ASSERT leaves no call running without its
  // variable or folder.
  std::vector<std::future<std::expected<device_sync::DeviceKey, std::string>>> calls;
  // The explicit async policy gives each call its own thread; the default policy may defer a call
  // until get(), and the calls would then run one after another.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, device_sync::load_or_create_device_key));
  std::set<device_sync::DeviceKey> keys;
  for (auto& c : calls) {
    auto k = c.get();
    ASSERT_TRUE(k.has_value()) << k.error();
    keys.insert(*k);
  }
  EXPECT_EQ(keys.size(), 1u);
  // Callers agreeing among themselves is not enough: the key they got must be the one left on
  // disk.
  EXPECT_EQ(*device_sync::parse_device_key_hex(test_support::read_all(dir / "device.key")), *keys.begin());
}

TEST(DeviceKey, FaultyFilesAreReportedAndNeverReplaced) {
  TempDir dir;
  const fs::path file = dir / "device.key";
  ScopedEnv env("VELMORANT_DEVICE_KEY_FILE", file.string());
  const std::string upper = "9D61" + kDigits.substr(4);
  // An odd count of digits fails as hex (62 + 1 = 63, "invalid length at 62"), while an even but
  // wrong count, 62 or 66, decodes and fails on length. White space is trimmed at the ends only,
  // so a blank file has the wrong length and an inner space is a bad symbol at its own index.
  const std::map<std::string, std::string> cases = {
      {upper, "device key is corrupt (not valid hex): invalid symbol at 1"},
      {kDigits.substr(0, 62) + "A", "device key is corrupt (not valid hex): invalid length at 62"},
      {kDigits.substr(0, 62), "device key file has the wrong length"},
      {kDigits + "00", "device key file has the wrong length"},
      {" \n\t", "device key file has the wrong length"},
      {kDigits.substr(0, 10) + " " + kDigits.substr(11), "device key is corrupt (not valid hex): invalid symbol at 10"},
      {std::string("\xff\xfe") + kDigits.substr(2), "device key file read failed: stream did not contain valid UTF-8"},
  };
  for (const auto& [content, expected] : cases) {
    test_support::write_all(file, content);
    EXPECT_EQ(error_of(device_sync::load_or_create_device_key()), expected) << content;
    // The file must still hold the faulty content, since writing a new key over it would change
    // the device's identity.
    EXPECT_EQ(test_support::read_all(file), content);
  }
  test_support::write_all(file, "  " + kDigits + "\n");
  auto key = device_sync::load_or_create_device_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(util::to_hex(*key), kDigits);
  EXPECT_EQ(device_sync::node_id_text(device_sync::node_id_of(*key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");  // RFC 8032 test 1
}

TEST(DeviceKey, FolderInTheWayIsAReadFailure) {
  TempDir dir;
  fs::create_directories(dir / "device.key");
  ScopedEnv env("VELMORANT_DEVICE_KEY_FILE", (dir / "device.key").string());
  EXPECT_TRUE(error_of(device_sync::load_or_create_device_key()).starts_with("device key file read failed: "));
}

// A store that holds entries in memory and counts its failures on demand.
class MemoryStore : public platform::CredentialStore {
 public:
  // Keeps failure apart from absence: an error means the store could not be read, an empty
  // optional that it holds no such entry.
  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override {
    util::MutexLock lock(m_);
    if (fail_get) return std::unexpected(std::string("bus error"));
    auto it = entries_.find(std::string(entry));
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional(it->second);
  }
  // try_emplace leaves an existing entry alone and the stored secret is returned, so a caller that
  // comes second gets the first caller's secret, not its own.
  std::expected<std::string, std::string> create(std::string_view entry, std::string_view secret) override {
    util::MutexLock lock(m_);
    return entries_.try_emplace(std::string(entry), secret).first->second;
  }
  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override {
    util::MutexLock lock(m_);
    entries_[std::string(entry)] = secret;
    return {};
  }
  // Throws when the entry is absent, which fails the test.
  std::string entry(const std::string& name) {
    util::MutexLock lock(m_);
    return entries_.at(name);
  }
  bool fail_get = false;

 private:
  util::Mutex m_;
  std::map<std::string, std::string> entries_ GUARDED_BY(m_);
};

TEST(DeviceKey, WithoutTheVariableTheCredentialStoreHoldsTheKey) {
  ScopedEnv env("VELMORANT_DEVICE_KEY_FILE", std::nullopt);
  // The test keeps its own reference, so it can inspect entries and switch on failures while the
  // store is installed.
  auto store = std::make_shared<MemoryStore>();
  platform::set_credential_store(store);
  auto first = device_sync::load_or_create_device_key();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(store->entry("device-sync-identity"), util::to_hex(*first));
  EXPECT_EQ(*device_sync::load_or_create_device_key(), *first);
  // The entry still exists, but a failed read must surface as an error and leave it as it was.
  store->fail_get = true;
  EXPECT_EQ(error_of(device_sync::load_or_create_device_key()), "keyring read failed: bus error");
  EXPECT_EQ(store->entry("device-sync-identity"), util::to_hex(*first));
  // The installed store is process-wide, so it is taken out again before other tests run.
  platform::set_credential_store(nullptr);
}

}  // namespace
