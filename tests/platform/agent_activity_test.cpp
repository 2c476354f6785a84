/*
 * Drives an AppHandle through a recording sink and a fake window to check which events go out,
 * what they carry and in which order the window is raised. Recorder's sink appends under a mutex
 * and events() returns a copy, so tests can compare results without holding the lock. Events are
 * not queued: one emitted before a sink is set is lost.
 */
#include "platform/agent_activity.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <vector>

#include "util/mutex.hpp"

namespace {

using util::Json;

// The sink keeps a plain pointer to its Recorder, so the Recorder must outlive the last emit that
// goes through it.
struct Recorder {
  util::Mutex mutex;
  std::vector<std::pair<std::string, Json>> events_ GUARDED_BY(mutex);
  platform::EventSink sink() {
    return [this](const std::string& name, const Json& payload) {
      util::MutexLock lock(mutex);
      events_.emplace_back(name, payload);
    };
  }
  std::vector<std::pair<std::string, Json>> events() {
    util::MutexLock lock(mutex);
    return events_;
  }
};

TEST(AgentActivity, AppEntriesAreAttributedToTheUser) {
  const util::Json entry = platform::app_agent_log_entry("2026-03-01T09:30:00+01:00", "connector_restart",
                                                   "AI tool connector restarted on port 3005");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(util::dump_json(entry),
            R"({"timestamp":"2026-03-01T09:30:00+01:00","agent":"you","ip_address":"","tool":"connector_restart",)"
            R"("arguments":"","message":"AI tool connector restarted on port 3005","response":"ok"})");
}

TEST(AgentActivity, EmitsMcpAgentLogWithALocalTimestamp) {
  platform::AppHandle app;
  platform::emit_agent_log(app, "connector_start", "ignored: no page open");  // no sink: no effect

  Recorder recorder;
  app.set_event_sink(recorder.sink());
  platform::emit_agent_log(app, "connector_start", "AI tool connector started");
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "mcp-agent-log");
  const Json& entry = events[0].second;
  EXPECT_EQ(entry["tool"], "connector_start");
  EXPECT_EQ(entry["message"], "AI tool connector started");
  // The whole string must match: a fraction has three, six or nine digits or is absent, and the
  // offset is numeric. So 09:30:00+01:00 passes, while a time ending in Z fails.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(entry["timestamp"].get<std::string>(), rfc3339)) << entry["timestamp"];
}

class FakeWindow : public platform::MainWindow {
 public:
  std::vector<std::string> calls;
  std::optional<bool> is_visible() override { return false; }
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void focus() override { calls.push_back("focus"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void close() override { calls.push_back("close"); }
};

TEST(AppHandle, ToastClickRaisesTheWindowThenOpensAgentAccess) {
  platform::AppHandle app;
  Recorder recorder;
  app.set_event_sink(recorder.sink());
  // This call still counts: it is the first of the two events expected below.
  platform::on_toast_activated(app);  // no window: only the event
  auto window = std::make_shared<FakeWindow>();
  app.set_main_window(window);
  platform::on_toast_activated(app);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "open-agent-access");
    EXPECT_TRUE(payload.is_null());
  }
}

TEST(AppHandle, EmitFromManyThreadsWhileTheSinkIsReplaced) {
  platform::AppHandle app;
  Recorder a, b;
  app.set_event_sink(a.sink());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) app.emit("ingestion-status", Json{{"i", i}});
    });
  }
  // The last turn, i = 99, is odd and leaves a's sink in place. An event may land in either
  // recorder, so only the sum is fixed: 4 threads times 1000 events, with none lost or delivered
  // twice during a swap.
  for (int i = 0; i < 100; ++i) app.set_event_sink(i % 2 ? a.sink() : b.sink());
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.events().size() + b.events().size(), 4000u);
}

}  // namespace
