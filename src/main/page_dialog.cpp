#include "main/page_dialog.hpp"

#include <future>
#include <map>
#include <mutex>

#include "util/uuid.hpp"

namespace app {

namespace {

struct Pending {
  std::mutex mutex;
  std::map<std::string, std::promise<bool>> questions;  // guarded by mutex
};

Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

}  // namespace

bool ask_in_page(const platform::AppHandle& app, const std::string& title, const std::string& message,
                 std::chrono::milliseconds timeout) {
  const std::string id = util::uuid_v4();
  std::future<bool> answer;
  {
    std::lock_guard lock(pending().mutex);
    answer = pending().questions[id].get_future();
  }
  util::Json payload = util::Json::object();
  payload["id"] = id;
  payload["title"] = title;
  payload["message"] = message;
  app.emit("confirm-dialog", payload);
  const bool answered = answer.wait_for(timeout) == std::future_status::ready;
  {
    std::lock_guard lock(pending().mutex);
    pending().questions.erase(id);
  }
  return answered && answer.get();
}

void register_page_dialog_commands(CommandRegistry& registry) {
  registry.add("answer_confirm_dialog", CommandKind::Sync,
               [](const util::Json& args, const CommandContext&) -> CommandResult {
                 const auto id = args.find("id");
                 const auto confirmed = args.find("confirmed");
                 if (id == args.end() || !id->is_string() || confirmed == args.end() || !confirmed->is_boolean()) {
                   return std::unexpected(std::string("answer_confirm_dialog needs a text id and a boolean confirmed"));
                 }
                 std::lock_guard lock(pending().mutex);
                 auto it = pending().questions.find(id->get<std::string>());
                 // A question that timed out or was answered in another page is gone.
                 if (it == pending().questions.end()) return util::Json(false);
                 it->second.set_value(confirmed->get<bool>());
                 pending().questions.erase(it);
                 return util::Json(true);
               });
}

}  // namespace app
