/*
 * Checks the progress events and failure log entries that device sync sends through the process's
 * app handle, and the texts built for skipped files and failed dials. A recording handle turns
 * each event into one line of text in a shared recorder, which the tests drain and compare. Handle
 * and recorder outlive a single test, so the tests that read events after the first one call
 * install() before anything else. The last test needs neither, as it compares returned strings.
 */
#include "device_sync/activity.hpp"

#include <gtest/gtest.h>

#include <coroutine>

#include "device_sync/endpoint.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"

namespace {

using namespace device_sync;

// Every event the process's app handle delivered, as "name payload".
struct Recorder {
  util::Mutex m;
  std::vector<std::string> events GUARDED_BY(m);
  void add(std::string event) {
    util::MutexLock lock(m);
    events.push_back(std::move(event));
  }
  // Reading also empties the list, so a check sees only the events sent since the previous take().
  std::vector<std::string> take() {
    util::MutexLock lock(m);
    return std::exchange(events, {});
  }
};
Recorder& recorder() {
  static Recorder r;
  return r;
}
platform::AppHandlePtr recording_handle() {
  // Runs on the first call only; later calls return the same handle, so installing it again in
  // another test brings in no second sink.
  static const auto handle = [] {
    auto h = std::make_shared<platform::AppHandle>();
    h->set_event_sink([](const std::string& name, const util::Json& payload) {
      recorder().add(name + " " + util::dump_json(payload));
    });
    return h;
  }();
  return handle;
}
void install() {
  set_app_handle(recording_handle());
  recorder().take();
}

// Declared first: the handle is set once per process.
TEST(SyncActivity, NothingIsSentBeforeTheHandleAndTheFirstHandleStays) {
  // No handle is set yet. The single event expected below shows that this one is dropped, not held
  // back until a handle arrives.
  emit_sync_progress("pull", "tasks", "running", "dev", 0, 0);
  set_app_handle(recording_handle());
  auto other = std::make_shared<platform::AppHandle>();
  bool other_used = false;
  other->set_event_sink([&](const std::string&, const util::Json&) { other_used = true; });
  set_app_handle(other);
  emit_sync_progress("serve", "records", "done", "dev", 3, 9);
  EXPECT_FALSE(other_used);
  EXPECT_EQ(recorder().take(),
            std::vector<std::string>{
                R"(device-sync-progress {"role":"serve","phase":"records","status":"done","device_id":"dev","done":3,"total":9})"});
}

// A phase run as a coroutine that never finishes: destroying its frame is the
// dropped task of a stopped device sync.
struct Suspended {
  struct promise_type {
    Suspended get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // The body runs at once up to its co_await, so by the time the caller has the handle, the
    // guard exists and both running events are out.
    std::suspend_never initial_suspend() { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
  // Nothing here frees the frame by itself: the caller must call destroy() once, which also runs
  // the destructors of the locals alive at the suspension point.
  std::coroutine_handle<promise_type> handle;
};
// Taken by value, so the coroutine frame holds its own copy after the caller's temporary string is
// gone.
Suspended phase_that_waits(std::string device) {
  emit_sync_progress("pull", "documents", "running", device, 0, 0);
  SyncProgressGuard guard(device, "pull", "documents");
  emit_sync_progress("pull", "documents", "running", device, 2, 5);
  co_await std::suspend_always{};
  // Not reached in the test, since nothing resumes the coroutine; the guard therefore ends without
  // success.
  guard.succeed();
}

TEST(SyncActivity, TheGuardSendsOneFinalEventWithZeroCountsOnEveryWayOut) {
  install();
  const auto final_event = [](std::string_view status) {
    return std::string(R"(device-sync-progress {"role":"pull","phase":"tasks","status":")") + std::string(status) +
           R"(","device_id":"d1","done":0,"total":0})";
  };
  {
    SyncProgressGuard guard("d1", "pull", "tasks");
    guard.succeed();
  }
  EXPECT_EQ(recorder().take(), std::vector<std::string>{final_event("done")});
  {
    SyncProgressGuard guard("d1", "pull", "tasks");  // returned with an error
  }
  EXPECT_EQ(recorder().take(), std::vector<std::string>{final_event("failed")});

  auto dropped = phase_that_waits("d2");
  dropped.handle.destroy();
  // Two running events come from the phase itself (0 of 0, then 2 of 5); the third is the guard's,
  // sent by destroy(), with the counts back at zero.
  const auto events = recorder().take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1],
            R"(device-sync-progress {"role":"pull","phase":"documents","status":"running","device_id":"d2","done":2,"total":5})");
  EXPECT_EQ(events[2],
            R"(device-sync-progress {"role":"pull","phase":"documents","status":"failed","device_id":"d2","done":0,"total":0})");
}

TEST(SyncActivity, AFailureIsLoggedOnceUntilItChangesOrThePairSucceeds) {
  install();
  const std::string a1 = "failed to connect: refused [dialed relay=none direct=[127.0.0.1:1]; endpoint's view of peer: none]";
  const std::string a2 = "failed to connect: refused [dialed relay=none direct=[127.0.0.1:2]; endpoint's view of peer: none]";
  const std::string b = "records payload too large";
  // Each step pairs an outcome, nullopt being a success, with whether it must add an entry.
  // Logging a1 again after b shows that a failure is compared with the latest one, not with all
  // earlier ones.
  const std::vector<std::pair<std::optional<std::string>, bool>> steps{
      {a1, true}, {a2, false},          // the dial diagnostic alone changed
      {b, true},  {a1, true},           // A, B, A: three entries
      {std::nullopt, false}, {a1, true},  // a success forgets the pair
      {"no [dialed mark here", true}, {"no [dialed mark here", false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    log_sync_outcome(kTaskSync, "dev-x", steps[i].first);
    EXPECT_EQ(recorder().take().size(), steps[i].second ? 1u : 0u) << "step " << i;
  }
  // Another kind of the same device is its own pair.
  log_sync_outcome(kRecordsSync, "dev-x", std::string("no [dialed mark here"));
  const auto entry = recorder().take();
  ASSERT_EQ(entry.size(), 1u);
  // The JSON starts after the first space of the recorded line. The timestamp is then erased
  // because it differs from run to run.
  auto payload = util::parse_json(entry[0].substr(entry[0].find(' ') + 1));
  ASSERT_TRUE(payload.has_value());
  (*payload).erase("timestamp");
  EXPECT_EQ(util::dump_json(*payload),
            R"({"agent":"device-sync","ip_address":"","tool":"device_sync:records sync","arguments":"dev-x",)"
            R"("message":"records sync with dev-x failed","response":"no [dialed mark here"})");

  // The first attempt's full text is the one logged.
  log_sync_outcome(kDocumentSync, "dev-y", a1);
  log_sync_outcome(kDocumentSync, "dev-y", a2);
  const auto first = recorder().take();
  ASSERT_EQ(first.size(), 1u);
  // Only a1 has port 1, so this match rules out a2 and shows that the bracketed part, though
  // ignored when comparing, still reaches the log.
  EXPECT_NE(first[0].find("127.0.0.1:1]"), std::string::npos);
}

TEST(SyncActivity, SkippedFilesAndDialDiagnosticTexts) {
  const std::vector<std::string> five{"a: x", "b: y", "c: z", "d: w", "e: v"};
  EXPECT_EQ(summarize_skipped_files({five.begin(), five.begin() + 1}), "1 file(s) skipped: a: x");
  EXPECT_EQ(summarize_skipped_files({five.begin(), five.begin() + 3}), "3 file(s) skipped: a: x; b: y; c: z");
  // At most three entries are named: of five, a, b and c appear and 5 - 3 = 2 are only counted.
  EXPECT_EQ(summarize_skipped_files(five), "5 file(s) skipped: a: x; b: y; c: z; and 2 more");

  DeviceKey key{};
  key[0] = 7;
  auto endpoint = Endpoint::bind(key, 0, {});
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  NodeAddr nowhere{(*endpoint)->node_id(), {}};
  EXPECT_EQ(describe_dial_attempt(**endpoint, nowhere, "connection refused"),
            "connection refused [dialed relay=none direct=[]; endpoint's view of peer: none]");
  NodeAddr both{(*endpoint)->node_id(),
                {*parse_socket_address("[::1]:9"), *parse_socket_address("10.0.0.2:5"), *parse_socket_address("10.0.0.1:7")}};
  EXPECT_EQ(describe_dial_attempt(**endpoint, both, "e"),
            "e [dialed relay=none direct=[10.0.0.1:7, 10.0.0.2:5, [::1]:9]; endpoint's view of peer: none]");
  (*endpoint)->shutdown();
}

}  // namespace
