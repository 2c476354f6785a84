/*
 * Calls the tray, close and run-exit handlers directly and checks them against a fake window that
 * records, in order, the calls that act on it. The fixture builds a new app handle and window for
 * each test, but the window takes part only after set_main_window; a test that skips that call
 * runs the path without a window. The process-wide quit flag links the two handlers: the tray's
 * quit item sets it, and the close handler then lets a close through instead of hiding.
 */
#include "main/shell_events.hpp"

#include <gtest/gtest.h>

namespace {

using app::TrayEventKind;
using app::TrayOutcome;

class FakeWindow : public platform::MainWindow {
 public:
  std::optional<bool> visible = false;
  std::vector<std::string> calls;
  std::optional<bool> is_visible() override { return visible; }
  void show() override {
    calls.push_back("show");
    // Asks whether visible holds a value, not whether it is true, so a window whose visibility
    // query fails goes on failing after show() or hide().
    if (visible) visible = true;
  }
  void hide() override {
    calls.push_back("hide");
    if (visible) visible = false;
  }
  void focus() override { calls.push_back("focus"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void close() override { calls.push_back("close"); }
};

class ShellEventsTest : public ::testing::Test {
 protected:
  // The flag is never cleared in the program; tests start from a fresh process
  // state by hand.
  void SetUp() override { app::QUIT_REQUESTED = false; }
  platform::AppHandle app;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
};

TEST_F(ShellEventsTest, ToggleHidesAVisibleWindowAndShowsAndFocusesAHiddenOne) {
  app.set_main_window(window);
  app::on_tray_event(app, TrayEventKind::LeftClick);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus"}));
  app::on_tray_event(app, TrayEventKind::MenuItem, "toggle");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus", "hide"}));

  // A visibility question that fails counts as hidden: the click shows.
  window->visible.reset();
  window->calls.clear();
  app::on_tray_event(app, TrayEventKind::MenuItem, "toggle");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus"}));
}

TEST_F(ShellEventsTest, OtherTrayEventsChangeNothing) {
  app.set_main_window(window);
  // Ids are matched exactly: "Quit" with a capital leaves the flag false, while "quit" sets it in
  // the tests below.
  const std::pair<TrayEventKind, std::string> events[] = {
      {TrayEventKind::RightClick, ""}, {TrayEventKind::DoubleClick, ""}, {TrayEventKind::MenuItem, "settings"},
      {TrayEventKind::MenuItem, "Quit"}, {TrayEventKind::MenuItem, ""}};
  for (const auto& [kind, id] : events) {
    EXPECT_EQ(app::on_tray_event(app, kind, id), TrayOutcome::Handled) << id;
  }
  EXPECT_TRUE(window->calls.empty());
  EXPECT_FALSE(app::QUIT_REQUESTED.load());
  app::on_tray_event(app, TrayEventKind::LeftClick);  // nor without a window
}

TEST_F(ShellEventsTest, CloseHidesUntilQuitThenPassesThrough) {
  app.set_main_window(window);
  window->visible = true;
  EXPECT_EQ(app::on_window_close_requested(*window), app::CloseDecision::HideInstead);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"hide"}));

  window->calls.clear();
  // With a window present, quit only asks it to close. The fake's close() just records the call,
  // so the test calls the close handler itself below.
  EXPECT_EQ(app::on_tray_event(app, TrayEventKind::MenuItem, "quit"), TrayOutcome::Handled);
  EXPECT_TRUE(app::QUIT_REQUESTED.load());
  EXPECT_EQ(window->calls, (std::vector<std::string>{"close"}));
  // The close that "Quit" asked for goes through, and so does any later one.
  EXPECT_EQ(app::on_window_close_requested(*window), app::CloseDecision::Allow);
  EXPECT_EQ(app::on_window_close_requested(*window), app::CloseDecision::Allow);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"close"}));  // no hide on the way
}

TEST_F(ShellEventsTest, QuitWithoutAWindowEndsAtOnce) {
  // No window was set, so there is no close to wait for and the caller is told to exit.
  EXPECT_EQ(app::on_tray_event(app, TrayEventKind::MenuItem, "quit"), TrayOutcome::ExitNow);
  EXPECT_TRUE(app::QUIT_REQUESTED.load());
}

TEST_F(ShellEventsTest, RunExitPrintsTheShutdownLine) {
  testing::internal::CaptureStdout();
  app::on_run_exit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Velmorant] Application shutting down.\n");
}

}  // namespace
