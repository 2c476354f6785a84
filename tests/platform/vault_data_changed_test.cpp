/*
 * Checks the event that tells the page its data changed: nothing happens without a sink, and with
 * one a single event arrives with its keys in a fixed order.
 */
#include "platform/vault_data_changed.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(VaultDataChanged, EmitsTheKeysInOrderWithALocalTimestamp) {
  platform::AppHandle app;
  platform::emit_vault_data_changed(app, {"files"}, "t", "ignored: no page open");  // no sink: no effect

  std::vector<std::pair<std::string, util::Json>> events;
  app.set_event_sink([&](const std::string& name, const util::Json& payload) { events.emplace_back(name, payload); });
  platform::emit_vault_data_changed(app, {"facts", "graph"}, "propose_fact", "An agent proposed facts");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "vault-data-changed");
  util::Json payload = events[0].second;
  const std::string timestamp = payload["timestamp"].get<std::string>();
  // The offset must be numeric, so a trailing Z fails, and a fraction has exactly 3, 6 or 9
  // digits.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(timestamp, rfc3339)) << timestamp;
  // The timestamp varies, so the received one is spliced into the expected text.
  EXPECT_EQ(util::dump_json(payload),
            R"({"area":["facts","graph"],"tool":"propose_fact","summary":"An agent proposed facts","timestamp":")" +
                timestamp + R"("})");
}

}  // namespace
