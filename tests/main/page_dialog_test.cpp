#include <gtest/gtest.h>

#include <thread>

#include "main/page_dialog.hpp"

namespace {


TEST(PageDialog, ThePageAnswersTheQuestionItWasSent) {
  auto app = std::make_shared<platform::AppHandle>();
  app::CommandRegistry registry;
  app::register_page_dialog_commands(registry);
  const app::CommandContext ctx{nullptr, app};
  // The page: answers each question it sees, "yes" to the first and "no" to the second.
  int seen = 0;
  app->set_event_sink([&](const std::string& event, const util::Json& payload) {
    ASSERT_EQ(event, "confirm-dialog");
    EXPECT_EQ(payload["title"], "Restore Database");
    const bool yes = seen++ == 0;
    std::thread([&registry, ctx, id = payload["id"], yes] {
      registry.invoke("answer_confirm_dialog", util::Json{{"id", id}, {"confirmed", yes}}, ctx,
                      [](app::CommandResult r) { EXPECT_EQ(r.value(), util::Json(true)); });
    }).detach();
  });
  EXPECT_TRUE(app::ask_in_page(*app, "Restore Database", "Continue?", std::chrono::seconds(10)));
  EXPECT_FALSE(app::ask_in_page(*app, "Restore Database", "Continue?", std::chrono::seconds(10)));
}

TEST(PageDialog, NoAnswerIsNoAndLateOrForeignAnswersChangeNothing) {
  auto app = std::make_shared<platform::AppHandle>();
  app::CommandRegistry registry;
  app::register_page_dialog_commands(registry);
  const app::CommandContext ctx{nullptr, app};
  std::string asked_id;
  app->set_event_sink([&](const std::string&, const util::Json& payload) { asked_id = payload["id"]; });
  EXPECT_FALSE(app::ask_in_page(*app, "t", "m", std::chrono::milliseconds(50)));
  app::CommandResult late;
  registry.invoke("answer_confirm_dialog", util::Json{{"id", asked_id}, {"confirmed", true}}, ctx,
                  [&](app::CommandResult r) { late = std::move(r); });
  EXPECT_EQ(late.value(), util::Json(false));
  app::CommandResult bad;
  registry.invoke("answer_confirm_dialog", util::Json{{"id", 7}}, ctx, [&](app::CommandResult r) { bad = std::move(r); });
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
