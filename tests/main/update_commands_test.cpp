// The update commands as the UI calls them: a retirement found by a command is
// applied at once (activity entry, "retirement-changed"), a repeat changes
// nothing, and a later signed notice lifts a block.
#include <gtest/gtest.h>


#include "main/update_service.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"
#include "platform/last_config.hpp"
#include "support/command_fixture.hpp"
#include "support/update_feed.hpp"
#include "update_check/retirement.hpp"
#include "util/mutex.hpp"

namespace {

using util::Json;

// Runs the update commands through the fixture's run() against an update_state.json written to
// disk and, for the check itself, a local HTTPS feed that serves signed notices. Each test writes
// the state file first, runs a command, and then compares three things: the command's answer, the
// process-wide current retirement, and the events the sink collected. The retirement and the check
// hook are global, so the constructor sets them and the destructor clears them again. Tests drain
// the collected events between steps, so each expectation covers just the commands run since the
// last drain.
class UpdateCommands : public test_support::CommandsTest {
 protected:
  UpdateCommands() {
    // Set before save_last_config below, which reads the port back from the state.
    ctx_.state->set_mcp_port(static_cast<std::uint16_t>(test_support::free_port()));
    // The lock lets events arrive on another thread while the test body reads the list.
    ctx_.app->set_event_sink([this](const std::string& name, const Json& payload) {
      util::MutexLock lock(mutex_);
      events_.push_back(Json{{"event", name}, {"payload", payload}});
    });
    // The saved configuration keeps the connector off, so lifting a block starts nothing here.
    platform::save_last_config(db_path_, vault_, ctx_.state->mcp_port());
    platform::persist_mcp_enabled(false);
    // Starts from no retirement, so the first one a command finds counts as a change.
    update_check::set_current_retirement(std::nullopt);
    mcp_server::retirement_check_hook.set(app::current_version_retired);
  }
  ~UpdateCommands() override {
    // Has to come first: work still running could call the hook or write into events_, which is
    // destroyed after this body.
    settle_background_work();
    mcp_server::retirement_check_hook.reset();
    mcp_server::take_server_handle();
    update_check::set_current_retirement(std::nullopt);
  }
  // Swaps in an empty list, so a later call returns just what arrived in between; the checks for
  // "no events" depend on this.
  std::vector<Json> take_events() {
    util::MutexLock lock(mutex_);
    return std::exchange(events_, {});
  }
  std::filesystem::path state_file() const { return dir_ / "config" / "VelmorantVault" / "update_state.json"; }

  util::Mutex mutex_;
  std::vector<Json> events_ GUARDED_BY(mutex_);
};

TEST_F(UpdateCommands, RetirementStatusAppliesAnExpiryOnce) {
  test_support::write_file(state_file(), R"({"last_seq":0,"blocked":null,"expired_version":"1.8.1"})");
  // Switched on beforehand, so that reading false later proves that applying the retirement turned
  // it off.
  mcp_server::NETWORK_ACCESS_ALLOWED.store(true);
  auto r = run("get_retirement_status");
  ASSERT_TRUE(r) << r.error();
  const Json retired = {{"reason", "expired"},
                        {"message",
                         "This version expired on 2027-10-17. Update to keep using the connector and "
                         "device sync."}};
  EXPECT_EQ((*r)["retired"], retired);
  EXPECT_EQ((*r)["expires_on"], "2027-10-17");

  auto events = take_events();
  // Fatal on a wrong count, because the lines below index both events; the log entry must come
  // before the change event.
  ASSERT_EQ(events.size(), 2u) << Json(events).dump();
  EXPECT_EQ(events[0]["event"], "mcp-agent-log");
  EXPECT_EQ(events[0]["payload"]["tool"], "app_retired");
  EXPECT_EQ(events[0]["payload"]["message"],
            "This version has been retired, so the AI tool connector and device sync are turned off. This version "
            "expired on 2027-10-17. Update to keep using the connector and device sync.");
  EXPECT_EQ(events[1]["event"], "retirement-changed");
  // Listeners get the same object as the caller of the command.
  EXPECT_EQ(events[1]["payload"], *r);

  ASSERT_TRUE(run("get_retirement_status"));
  EXPECT_TRUE(take_events().empty()) << "an unchanged retirement is not applied again";

  // While retired the connector and network access stay off.
  EXPECT_FALSE(mcp_server::NETWORK_ACCESS_ALLOWED.load());
  auto start = run("start_mcp_server");
  ASSERT_FALSE(start);
  // The refusal is a fixed sentence followed by the retirement's own message.
  EXPECT_EQ(start.error(), "This version has been retired, so the AI tool connector cannot start. " +
                               retired["message"].get<std::string>());
  auto lan = run("set_mcp_lan_access", Json{{"enabled", true}});
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error(),
            "This version has been retired, so network access stays off. Update Velmorant Rozor to use it.");
}

TEST_F(UpdateCommands, CheckForUpdateLiftsABlockWithALaterNotice) {
  // The block carries seq 4 and last_seq is 4, so below a notice with seq 3 is a replay and one
  // with seq 5 is news.
  test_support::write_file(
      state_file(),
      R"({"last_seq":4,"blocked":{"version":"1.8.1","message":"Blocked.","seq":4},"expired_version":null})");
  // Applies the stored block once and drops its events, leaving the list empty for the checks.
  ASSERT_TRUE(run("get_retirement_status"));
  take_events();
  ASSERT_TRUE(update_check::current_retirement());

  // Declared before the server and the variables that use its files, so it is destroyed after
  // them.
  test_support::TempDir feed_dir;
  const auto certs = test_support::make_test_certificates(feed_dir.path());
  const auto key = test_support::make_minisign_key(feed_dir.path(), "feed");
  test_support::write_file(feed_dir / "keys", key.key_line + "\n");
  test_support::HttpsServer feed(certs);
  // These three variables point the check at the local server, the key made above and the test
  // certificate authority.
  test_support::ScopedEnv url("VELMORANT_UPDATE_FEED_URL", feed.url("/latest.json"));
  test_support::ScopedEnv keys("VELMORANT_UPDATE_TRUSTED_KEYS_FILE", (feed_dir / "keys").string());
  test_support::ScopedEnv ca("VELMORANT_UPDATE_CA_FILE", certs.ca_file.string());
  // Replaces notice and signature together, since a signature covers the exact text and an old one
  // would not match a new notice.
  const auto publish = [&](const std::string& notice) {
    feed.set("/latest.json", {200, notice});
    feed.set("/latest.json.sig", {200, test_support::minisign_signature(key, feed_dir.path(), notice)});
  };

  // A replayed older notice neither lifts nor changes anything.
  publish(R"({"version":"1.8.1","seq":3})");
  auto r = run("check_for_update");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["available"], false);
  EXPECT_TRUE(update_check::current_retirement());
  EXPECT_TRUE(take_events().empty());

  publish(R"({"version":"1.9.0","seq":5,"severity":"recommended"})");
  r = run("check_for_update");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["available"], true);
  EXPECT_EQ((*r)["severity"], "recommended");
  // Seq 5 is above the stored 4, so this notice replaces the block.
  EXPECT_FALSE(update_check::current_retirement());
  auto events = take_events();
  ASSERT_EQ(events.size(), 2u) << Json(events).dump();
  EXPECT_EQ(events[0]["payload"]["tool"], "app_unretired");
  EXPECT_EQ(events[0]["payload"]["message"], "This version is no longer retired; the AI tool connector can run again");
  EXPECT_EQ(events[1]["event"], "retirement-changed");
  EXPECT_TRUE(events[1]["payload"]["retired"].is_null());

  // A failed check answers its text and leaves the retirement state alone.
  feed.set("/latest.json.sig", {404, ""});
  // The seq 5 notice is still being served and just its signature answers 404, so the error names
  // the missing signature rather than a failed download.
  r = run("check_for_update");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update information is not signed");
}

}  // namespace
