// The update check and version retirement, as the desktop and the background
// check use them.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "device_sync/node.hpp"
#include "main/background_threads.hpp"
#include "main/update_service.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"
#include "platform/agent_activity.hpp"
#include "platform/last_config.hpp"
#include "update_check/feed.hpp"
#include "update_check/retirement.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"

namespace app {

namespace {

// Puts the first check 20 seconds after the thread starts rather than in the middle of program
// start.
constexpr std::chrono::seconds kFirstCheckDelay{20};
// 21,600 seconds are six hours, counted from the end of one check to the start of the next.
constexpr std::chrono::seconds kCheckInterval{21'600};

// Guards the two flags below; the background thread also sleeps on it through g_check_wake.
util::Mutex g_check_mutex;
std::condition_variable_any g_check_wake;
bool g_check_stopping GUARDED_BY(g_check_mutex) = false;
bool g_check_started GUARDED_BY(g_check_mutex) = false;

// Keeps servers from being stopped and started again on each check: the switch is made just when
// the evaluation says the state has changed.
void apply_if_changed(const update_check::Evaluation& evaluation, const SharedAppContext& context,
                      const platform::AppHandlePtr& app) {
  if (evaluation.changed) apply_retirement(context, app);
}

// False when stopping was asked for during the wait.
bool wait_for(std::chrono::seconds delay) {
  util::MutexLock lock(g_check_mutex);
  // The predicate is tested before sleeping and after each wake-up, so a stop asked for earlier
  // ends the wait at once and a stray wake-up does not shorten it. On a timeout wait_for gives the
  // predicate's value, false, and this function answers true.
  return !g_check_wake.wait_for(lock, delay, []() REQUIRES(g_check_mutex) { return g_check_stopping; });
}

// Takes its arguments by value because the thread is detached and outlives the call that started
// it.
void run_background_check(SharedAppContext context, platform::AppHandlePtr app) {
  if (!wait_for(kFirstCheckDelay)) return;
  for (;;) {
    // Runs ahead of the notice check, so a change that needs no new notice takes effect even when
    // that check fails.
    apply_if_changed(update_check::evaluate_retirement(), context, app);
    // A failed check changes nothing and says nothing; the next cycle tries again.
    if (auto checked = update_check::check_notice())
      apply_if_changed(update_check::evaluate_retirement_with_notice(checked->notice), context, app);
    if (!wait_for(kCheckInterval)) return;
  }
}

}  // namespace

// Serves both directions: current_retirement decides whether the connector and device sync are
// shut down or the connector is allowed back. It acts each time it is called, so callers go
// through apply_if_changed.
void apply_retirement(const SharedAppContext& context, const platform::AppHandlePtr& app) {
  const std::uint16_t port = context->mcp_port();
  const std::string db_path = context->db_path();
  const std::string watch_path = context->watch_path();
  const std::string bind_address = fmt::format("0.0.0.0:{}", port);

  if (const auto retired = update_check::current_retirement()) {
    util::console::out(
        fmt::format("This version is retired ({}): turning off the connector and device sync.", retired->reason));
    // The notice server may only take the port once the connector's thread has let it go.
    try {
      (void)std::async(std::launch::async, mcp_server::stop_server).get();
    } catch (const std::exception&) {
    }
    // Withdrawn while no connector is running; the other branch sets it again from the user's LAN
    // setting.
    mcp_server::NETWORK_ACCESS_ALLOWED.store(false);
    mcp_server::start_notice_server(bind_address);
    // The setting stays: device sync comes back with a version that is not retired.
    device_sync::stop_device_sync();
    if (app) {
      platform::emit_agent_log(
          *app, "app_retired",
          "This version has been retired, so the AI tool connector and device sync are turned off. " +
              retired->message);
    }
  } else {
    util::console::out("This version is no longer retired.");
    mcp_server::NETWORK_ACCESS_ALLOWED.store(mcp_lan_enabled());
    // The connector starts unless the user turned it off: no saved configuration, or one without
    // mcp_enabled, counts as on. Without a database path it stays off, as there is nothing to
    // serve.
    const auto saved = platform::load_last_config();
    if ((!saved || saved->mcp_enabled.value_or(true)) && !db_path.empty())
      spawn_mcp_server_thread(db_path, watch_path, port, app);
    if (app)
      platform::emit_agent_log(*app, "app_unretired",
                               "This version is no longer retired; the AI tool connector can run again");
  }
  // Evaluated again after the switch, so the event carries the state the UI should now show.
  const auto status = update_check::evaluate_retirement().status;
  if (app) app->emit("retirement-changed", util::Json(status));
}

bool current_version_retired() { return update_check::current_retirement().has_value(); }

CommandResult cmd_check_for_update(const util::Json&, const CommandContext& ctx) {
  auto checked = update_check::check_notice();
  if (!checked) return std::unexpected(checked.error());
  // The retirement is applied before the answer goes out, so a check the user starts has the same
  // effect as the background one.
  apply_if_changed(update_check::evaluate_retirement_with_notice(checked->notice), ctx.state, ctx.app);
  return util::Json(checked->result);
}

CommandResult cmd_get_retirement_status(const util::Json&, const CommandContext& ctx) {
  const auto evaluation = update_check::evaluate_retirement();
  // A status query can itself switch the servers, when it is the first to notice a change.
  apply_if_changed(evaluation, ctx.state, ctx.app);
  return util::Json(evaluation.status);
}

void start_background_check(const SharedAppContext& context, const platform::AppHandlePtr& app) {
  {
    util::MutexLock lock(g_check_mutex);
    // One check thread per run of the program: this flag is not reset, so a second call does
    // nothing, also after stop_background_check.
    if (g_check_started) return;
    g_check_started = true;
  }
  try {
    std::thread(run_background_check, context, app).detach();
  } catch (const std::system_error& e) {
    util::console::err(fmt::format("Failed to start the update check: {}", e.what()));
  }
}

void stop_background_check() {
  {
    util::MutexLock lock(g_check_mutex);
    // Set under the mutex so that the change cannot fall between the thread's test of the flag and
    // its sleep, where the wake-up would be lost. Nothing waits for the thread: a check under way
    // goes on until its next wait.
    g_check_stopping = true;
  }
  g_check_wake.notify_all();
}

}  // namespace app
