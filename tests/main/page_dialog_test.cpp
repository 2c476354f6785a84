/*
 * Checks how the program puts a question to its own page and waits for the answer. A question
 * leaves through the event sink of an AppHandle with an id in its payload, and the answer comes
 * back as a registry command that carries the same id. The tests play the page: their sink notes
 * the question and, where an answer is wanted, invokes the matching command. So the commands must
 * be registered and the sink set before anything is asked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "main/page_dialog.hpp"

#include <filesystem>

#include "support/test_support.hpp"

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
    // Answers from a thread of its own, so the sink can return while the question is still open.
    // The id and the answer are captured by value because the payload reference and the local end
    // with the sink call.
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
  // The sink only records the id and nobody answers, so the wait runs out after 50 ms and counts
  // as a refusal.
  EXPECT_FALSE(app::ask_in_page(*app, "t", "m", std::chrono::milliseconds(50)));
  app::CommandResult late;
  registry.invoke("answer_confirm_dialog", util::Json{{"id", asked_id}, {"confirmed", true}}, ctx,
                  [&](app::CommandResult r) { late = std::move(r); });
  // The id was real but its question has ended: the command still succeeds, and its value false
  // tells the page that nothing was answered.
  EXPECT_EQ(late.value(), util::Json(false));
  app::CommandResult bad;
  // An id that is not a string is an error, unlike a well-formed id that matches no open question.
  registry.invoke("answer_confirm_dialog", util::Json{{"id", 7}}, ctx, [&](app::CommandResult r) { bad = std::move(r); });
  EXPECT_FALSE(bad.has_value());
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The page's own picker: the program asks through the event stream, the page
// browses with list_folder and answers with the chosen path.
TEST(PageDialog, PickersAskThePageWhichBrowsesAndAnswers) {
  test_support::TempDir dir;
  fs::create_directories(dir / "vault" / "notes");
  fs::create_directories(dir / ".hidden");
  test_support::write_all(dir / "old.velmorantbackup", "x");
  test_support::write_all(dir / "readme.txt", "x");
  auto app = std::make_shared<platform::AppHandle>();
  app::CommandRegistry registry;
  app::register_page_dialog_commands(registry);
  const app::CommandContext ctx{nullptr, app};
  // Returns the result straight after invoke, so it relies on the callback having run by then. For
  // the browse commands that means invoke lasts until the page has answered.
  auto call = [&](const std::string& name, util::Json args) {
    app::CommandResult result;
    registry.invoke(name, std::move(args), ctx, [&](app::CommandResult r) { result = std::move(r); });
    return result;
  };

  std::vector<util::Json> asked;
  // What the page will answer next; an empty optional is sent as a null path, which means
  // cancelled.
  std::optional<std::string> reply;
  app->set_event_sink([&](const std::string& event, const util::Json& payload) {
    ASSERT_EQ(event, "path-dialog");
    asked.push_back(payload);
    // Takes a copy of reply as it stands when the question arrives, so the test can change it for
    // the next question.
    std::thread([&registry, ctx, id = payload["id"], reply] {
      registry.invoke("answer_path_dialog", util::Json{{"id", id}, {"path", reply ? util::Json(*reply) : util::Json()}},
                      ctx, [](app::CommandResult r) { EXPECT_EQ(r.value(), util::Json(true)); });
    }).detach();
  });

  reply = (dir / "vault").string();
  EXPECT_EQ(call("browse_folder", util::Json::object()).value(), util::Json(reply.value()));
  reply.reset();
  EXPECT_TRUE(call("browse_backup_file", util::Json::object()).value().is_null());  // cancelled
  reply = (dir / "b.velmorantbackup").string();
  EXPECT_EQ(call("browse_backup_save_location", util::Json::object()).value(), util::Json(reply.value()));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["kind"], "folder");
  EXPECT_EQ(asked[1]["kind"], "open");
  EXPECT_EQ(asked[1]["extension"], "velmorantbackup");
  EXPECT_EQ(asked[2]["kind"], "save");
  const std::string name = asked[2]["suggested_name"];
  EXPECT_TRUE(name.starts_with("velmorant-backup-") && name.ends_with(".velmorantbackup")) << name;
  // Compares lengths only, so the test does not depend on today's date: 17 characters of prefix,
  // 10 of date and 16 of extension make 43.
  EXPECT_EQ(name.size(), std::string("velmorant-backup-2026-01-31.velmorantbackup").size());

  // Folders first, hidden ones left out, files only when a filter asks.
  auto folders = call("list_folder", util::Json{{"path", dir.path().string()}}).value();
  EXPECT_EQ(folders["path"], dir.path().string());
  EXPECT_EQ(folders["parent"], dir.path().parent_path().string());
  EXPECT_EQ(folders["entries"], util::Json::parse(R"([{"name":"vault","folder":true}])"));
  auto backups =
      call("list_folder", util::Json{{"path", dir.path().string()}, {"extension", "velmorantbackup"}}).value();
  // The folder stays in the list under a filter, as the page needs it to browse on; readme.txt
  // drops out, which leaves two entries.
  EXPECT_EQ(backups["entries"].size(), 2u);
  EXPECT_EQ(backups["entries"][1]["name"], "old.velmorantbackup");
  EXPECT_TRUE(call("list_folder", util::Json{{"path", "/"}}).value()["parent"].is_null());
  auto missing = call("list_folder", util::Json{{"path", (dir / "nope").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "'" + (dir / "nope").string() + "' is not a folder");
}

}  // namespace
