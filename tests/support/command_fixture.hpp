#pragma once
// A fixture that answers desktop commands through the registry, as the UI
// server does, over a real database in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "db/schema.hpp"
#include "db/files/watch_roots.hpp"
#include "main/commands.hpp"
#include "main/desktop_commands.hpp"
#include "platform/app_handle.hpp"
#include "support/db_fixture.hpp"
#include "support/test_support.hpp"
#include "util/background_work.hpp"
#include "util/json.hpp"

namespace test_support {

namespace fs = std::filesystem;
using app::CommandContext;
using app::CommandResult;
using util::Json;

// Answers one command through the registry, as the UI server does.
inline CommandResult call(const app::CommandRegistry& registry, const CommandContext& ctx, const std::string& name,
                   Json args = Json::object()) {
  std::promise<CommandResult> answer;
  auto future = answer.get_future();
  registry.invoke(name, std::move(args), ctx, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
  return future.get();
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class CommandsTest : public test_support::DbTest {
 protected:
  CommandsTest()
      : config_env_("VELMORANT_CONFIG_DIR", (dir_ / "config").string()),
        vault_((dir_ / "vault").string()) {
    fs::create_directories(vault_);
    app::register_desktop_commands(registry_);
    // No runtime: task commands answer on the calling thread, which keeps the
    // tests deterministic.
    ctx_.state = std::make_shared<app::AppContext>(nullptr, db_path_, vault_, 3001);
    ctx_.app = std::make_shared<platform::AppHandle>();
    app::default_opener_hook.set([this](const std::string& target) -> std::expected<void, std::string> {
      opened_.push_back(target);
      if (opener_error_) return std::unexpected(*opener_error_);
      return {};
    });
  }
  ~CommandsTest() override {
    settle_background_work();
    app::default_opener_hook.reset();
    app::confirm_dialog_hook.reset();
  }

  CommandResult run(const std::string& name, Json args = Json::object()) {
    return call(registry_, ctx_, name, std::move(args));
  }
  // The answer of a command expected to succeed, or to fail (its error text).
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = run(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  std::string error(const std::string& name, Json args = Json::object()) {
    auto r = run(name, std::move(args));
    EXPECT_FALSE(r) << name;
    return r ? "" : r.error();
  }

  // Commands leave detached work behind (the rescan after a wipe); it writes
  // to this test's database and reports to its event sink, so it must end
  // before either goes. A fixture whose sink records into its own members
  // calls this first in its destructor.
  void settle_background_work() {
    EXPECT_TRUE(util::wait_for_background_work(std::chrono::minutes(5)))
        << "background work still running at the end of the test";
    ctx_.app->set_event_sink([](const std::string&, const Json&) {});
  }

  void init_db_with_vault_root() {
    ASSERT_TRUE(db::init_database(db_path_).has_value());
    ASSERT_TRUE(db::add_watch_root(db_path_, vault_).has_value());
  }

  test_support::ScopedEnv config_env_;
  std::string vault_;
  app::CommandRegistry registry_;
  CommandContext ctx_;
  std::vector<std::string> opened_;
  std::optional<std::string> opener_error_;
};

}  // namespace test_support
