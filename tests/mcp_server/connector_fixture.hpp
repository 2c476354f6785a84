/*
 * Starts a live connector for each test and records what it sends to the desktop. SetUp creates
 * the schema, builds an AppHandle whose event sink and notifier append to one list, then starts
 * the server on a free port and waits for it to answer. The request helpers post over HTTP to that
 * port, while the database helpers write scopes and chunks directly, around the server. Server
 * threads may call the sink while a test reads the list, so a mutex guards it.
 */
#pragma once
// The real connector on a loopback port over a real encrypted database, with
// the desktop's events and notices recorded.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/agents/access_scopes.hpp"
#include "db/schema.hpp"
#include "http_client.hpp"
#include "mcp_server/server.hpp"
#include "platform/app_handle.hpp"
#include "support/db_fixture.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"

namespace mcp_test {

using test_support::free_port;

struct RecordedEvent {
  std::string name;
  util::Json payload;
};

class ConnectorTest : public test_support::DbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_schema(db_path_).has_value());
    tmp_ = std::make_unique<test_support::ScopedEnv>("TMPDIR", dir_.path().string());
    app_ = std::make_shared<platform::AppHandle>();
    app_->set_event_sink([this](const std::string& name, const util::Json& payload) {
      util::MutexLock lock(events_mutex_);
      events_.push_back({name, payload});
    });
    app_->set_notifier([this](const std::string& title, const std::string& body) -> std::expected<void, std::string> {
      util::MutexLock lock(events_mutex_);
      // Desktop notices share the list under the name "notice", with title and body as payload
      // items 0 and 1. The entry is made even when notice_error_ then makes the call fail.
      events_.push_back({"notice", util::Json::array({title, body})});
      if (notice_error_) return std::unexpected(*notice_error_);
      return {};
    });
    port_ = free_port();
    bind_ = "127.0.0.1:" + std::to_string(port_);
    auto started = mcp_server::start_server(db_path_, dir_.path().string(), bind_, app_);
    ASSERT_EQ(started.outcome, mcp_server::StartOutcome::Started);
    // Gives the server up to 100 pauses of 20 ms, about two seconds, to answer its first probe.
    for (int i = 0; i < 100 && !mcp_server::probe_existing_server(bind_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The result is dropped because some tests have stopped the server themselves.
  void TearDown() override { (void)mcp_server::stop_server(); }

  mcp_test::Reply rpc(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                      const std::string& target = "/mcp") {
    headers.emplace_back("Content-Type", "application/json");
    return request(port_, "POST", target, headers, body);
  }
  util::Json rpc_json(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = rpc(body, std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    // A body that does not parse becomes a JSON null instead of throwing.
    return util::parse_json(r.body).value_or(util::Json(nullptr));
  }
  void grant(const std::string& agent, bool communication) {
    ASSERT_TRUE(db::upsert_access_scope(db_path_, agent, false, communication, false).has_value());
  }
  void add_chunk(const std::string& id, const std::string& file, const std::string& content) {
    // The values are pasted into the SQL text, so they must hold no single quote.
    exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('" + id + "', '" + content + "', '" + file +
         "')");
  }
  std::vector<RecordedEvent> events(const std::string& name) {
    // Returns a copy, so the caller can index it without the lock while more events arrive.
    util::MutexLock lock(events_mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::unique_ptr<test_support::ScopedEnv> tmp_;
  std::shared_ptr<platform::AppHandle> app_;
  util::Mutex events_mutex_;
  std::vector<RecordedEvent> events_ GUARDED_BY(events_mutex_);
  std::optional<std::string> notice_error_;  // set before the request that notifies
  int port_ = 0;
  std::string bind_;
};

}  // namespace mcp_test
