/*
 * Checks the process-wide pair of database and watch paths: it starts unset, can be replaced whole
 * or one half at a time, and is read by several threads while another writes. The fallback getters
 * use their argument only while no pair has been set.
 */
#include "platform/current_paths.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Each test runs in its own process under CTest, so the slot starts empty.
TEST(CurrentPaths, EmptyUntilSetThenLastSetWins) {
  EXPECT_FALSE(platform::current_paths());
  EXPECT_EQ(platform::active_db_path_or("/default.db"), "/default.db");
  EXPECT_EQ(platform::active_vault_root_or("."), ".");

  platform::set_current_paths("/d1", "/w1");
  platform::set_current_paths_from_str("/d2", "/w2");
  EXPECT_EQ(platform::current_paths(), (platform::CurrentPaths{"/d2", "/w2"}));
  EXPECT_EQ(platform::active_db_path_or("/default.db"), "/d2");
  EXPECT_EQ(platform::active_vault_root_or("."), "/w2");

  // Empty strings still count as a set pair, so the getter below returns "" and not its fallback.
  platform::set_current_paths("", "");
  EXPECT_EQ(platform::current_paths(), (platform::CurrentPaths{"", ""}));
  EXPECT_EQ(platform::active_db_path_or("/default.db"), "");
}

TEST(CurrentPaths, SettingOneHalfKeepsTheOther) {
  platform::set_current_watch_path("/w");  // before any pair: the other half is empty
  EXPECT_EQ(platform::current_paths(), (platform::CurrentPaths{"", "/w"}));
  platform::set_current_db_path("/d.db");
  EXPECT_EQ(platform::current_paths(), (platform::CurrentPaths{"/d.db", "/w"}));
  platform::set_current_watch_path("/w2");
  EXPECT_EQ(platform::current_paths(), (platform::CurrentPaths{"/d.db", "/w2"}));
}

TEST(CurrentPaths, ReadersNeverSeeHalfOfTwoSets) {
  platform::set_current_paths("/d1", "/w1");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto p = platform::current_paths();
        // Dropping the two-character prefix leaves the suffix both halves share. Both come from
        // one current_paths() call, since two calls could fall on either side of a write.
        if (!p || p->db_path.substr(2) != p->watch_path.substr(2)) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    // Suffixes change in digit and length: i = 52 gives "3xx", so the pair is /d3xx and /w3xx.
    const auto n = std::to_string(i % 7) + std::string(static_cast<std::size_t>(i % 50), 'x');
    platform::set_current_paths("/d" + n, "/w" + n);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
