// Service mode: the port rule, and the real program started with --service on
// temporary folders, seen from outside as an operator and an agent see it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/agents/access_scopes.hpp"
#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/node.hpp"
#include "main/service_mode.hpp"
#include "platform/last_config.hpp"
#include "support/test_support.hpp"
#include "support/update_feed.hpp"
#include "util/json.hpp"

namespace {

// Zero is accepted and 65535 is the upper end. A sign other than one leading plus, a space, a
// trailing letter, or a plus without digits gives no value rather than a partly read number.
TEST(ServicePort, DecimalWithOptionalPlusUpTo65535) {
  EXPECT_EQ(app::parse_service_port("+8080"), 8080);
  EXPECT_EQ(app::parse_service_port("65535"), 65535);
  EXPECT_EQ(app::parse_service_port("0"), 0);
  for (const char* bad : {"65536", "80a", "-1", "", "+", " 80", "123456"})
    EXPECT_FALSE(app::parse_service_port(bad).has_value()) << bad;
}

using test_support::free_port;

// The program run as a child with its stdout and stderr on one pipe.
class ServiceProcess {
 public:
  // Started with --service unless `desktop_mode`.
  ServiceProcess(const std::vector<std::pair<std::string, std::string>>& env, bool desktop_mode = false) {
    // Both ends are close-on-exec, but the copies that dup2 puts on 1 and 2 are not, so after exec
    // the child holds the pipe only as its stdout and stderr.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // Set in the child only, on top of the environment inherited from the test. Existing values
      // are overwritten, so when a name occurs twice in env the later entry wins; tests use this
      // to replace a default by appending.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // If exec fails, the child leaves through _exit with 127, so it neither runs the test's own
      // exit handlers nor carries on as a second copy of the test program.
      const std::string exe = std::string(VELMORANT_BINARY_DIR) + "/velmorant-rozor";
      if (desktop_mode)
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      else
        ::execl(exe.c_str(), exe.c_str(), "--service", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent keeps only the read end. Its copy of the write end has to be closed, or read
    // would never report the end of output after the child has gone.
    out_ = fds[0];
  }
  // Asks a child that is still running to stop and waits for it, so a test that leaves a block
  // early does not leave a service behind on its port and files. A child already reaped by
  // wait_exit is skipped, since its pid may belong to another process by then.
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  // Reads output until `pattern` matches a line or the deadline passes.
  // The next line after the last match that matches `pattern`; with
  // `any_line`, a line printed at any time, as lines of different threads
  // come in no fixed order.
  std::optional<std::smatch> wait_for(const std::regex& pattern, std::chrono::seconds timeout, bool any_line = false) {
    // Starts again from the first line kept. The position then stands after the line found, so a
    // later ordered wait goes on from there and can meet lines that were passed before.
    if (any_line) scanned_ = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t start = 0;
      // Moves whole lines into lines_ and leaves an unfinished one in text_ for the next read:
      // from "a\nbc" the line "a" is taken and "bc" stays. Patterns are tried on whole lines only,
      // which lets them end in $.
      for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(text_.substr(start, nl - start));
      }
      text_.erase(0, start);
      // The position lasts between calls, so two ordered waits in a row cannot match the same
      // line.
      for (; scanned_ < lines_.size(); ++scanned_) {
        std::smatch m;
        if (std::regex_search(lines_[scanned_], m, pattern)) {
          matched_.push_back(lines_[scanned_]);
          ++scanned_;
          // Searches again in the string kept in matched_, because an smatch refers to the text it
          // was run on instead of copying it. The result must therefore not be used after this
          // object is gone.
          return std::regex_search(matched_.back(), m, pattern) ? std::optional<std::smatch>(m) : std::nullopt;
        }
      }
      // Worked out anew in each round, so steady output that does not match cannot stretch the
      // wait beyond the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // Zero means that the write end is closed everywhere, normally because the program has
      // ended, so a wait for a line that cannot come any more fails at once instead of at the
      // deadline.
      if (n <= 0) return std::nullopt;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Looks only at whole lines that wait_for has already read; it does not read the pipe itself.
  bool saw(const std::string& needle) const {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Blocks without a time limit until the child ends, so call it only once the output shows that
  // the program is stopping. A child ended by a signal gives -1.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the pid has been reaped.
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything read so far with the unfinished last line at the end, used as the message of failed
  // checks. Output that no wait has read is missing from it.
  std::string output() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all + text_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string text_;
  std::vector<std::string> lines_;
  std::vector<std::string> matched_;
  std::size_t scanned_ = 0;
};

// The whole answer (status line, head and body) to one request on loopback;
// empty when nothing listens.
std::string send_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  // A server that never answers fails the test instead of holding it until
  // the runner's own timeout, which shows nothing of the service's output.
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  // Reads until the server closes the connection or the receive timeout strikes, and returns
  // whatever came. Requests therefore carry Connection: close; otherwise a server that keeps the
  // connection open would hold each call until the timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Sends one JSON body to the connector and returns the body of the answer, or an empty string when
// nothing listens or the head is incomplete. The User-Agent is the name under which the service
// knows this agent, so a grant must be made out to e2e-agent.
std::string post(int port, const std::string& body) {
  const std::string reply = send_request(
      port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: e2e-agent\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto end = reply.find("\r\n\r\n");
  // Skips the four characters of the blank line that ends the head.
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Gives each test a temporary folder for all that the service reads and writes, and the
// environment that points the program there.
class Service : public ::testing::Test {
 protected:
  // The usual environment of the child. Callers may append a name again to override it. Both
  // DISPLAY and the session bus are disabled, so the program behaves the same on a desktop as on a
  // machine without one.
  std::vector<std::pair<std::string, std::string>> env(int port) {
    return {{"VELMORANT_CONFIG_DIR", (dir_ / "base").string()},
            {"VELMORANT_DB_PATH", (dir_ / "data" / "memory.db").string()},
            {"VELMORANT_WATCH_PATH", (dir_ / "vault").string()},
            {"VELMORANT_MCP_PORT", std::to_string(port)},
            {"VELMORANT_DB_KEY_FILE", (dir_ / "keys" / "db.key").string()},
            {"VELMORANT_PAIRING_CODE_FILE", (dir_ / "keys" / "pairing.code").string()},
            {"TMPDIR", dir_.path().string()},
            {"XDG_RUNTIME_DIR", dir_.path().string()},
            {"DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }
  test_support::TempDir dir_;
};

TEST_F(Service, WithoutConfigurationItStopsWithCodeOne) {
  // Only the database path is given, without a folder to watch, and the configuration folder is
  // new, so there is no saved configuration to fall back on either.
  ServiceProcess p({{"VELMORANT_CONFIG_DIR", (dir_ / "base").string()},
                    {"VELMORANT_DB_PATH", (dir_ / "only-db.db").string()},
                    {"TMPDIR", dir_.path().string()},
                    {"XDG_RUNTIME_DIR", dir_.path().string()}});
  EXPECT_TRUE(p.wait_for(std::regex("--service: no configuration found\\."), std::chrono::seconds(20))) << p.output();
  EXPECT_EQ(p.wait_exit(), 1);
}

// A first run makes the database's folder, as the desktop's first run does;
// a folder that cannot be made is named with the reason, never as "<path>".
TEST_F(Service, AFirstRunMakesTheDatabaseFolderOrNamesTheOneItCannotMake) {
  std::filesystem::create_directories(dir_ / "vault");
  {
    const int port = free_port();
    auto vars = env(port);
    // Appended after the default from env, so this is the path the child sees. Neither new nor
    // place exists yet.
    vars.emplace_back("VELMORANT_DB_PATH", (dir_ / "new" / "place" / "memory.db").string());
    ServiceProcess p(vars);
    ASSERT_TRUE(p.wait_for(std::regex("Running in --service mode"), std::chrono::seconds(60))) << p.output();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "new" / "place" / "memory.db"));
    EXPECT_FALSE(p.saw("<path>")) << p.output();
  }
  // A regular file in the middle of the path makes creating the folder below it fail with "Not a
  // directory", whichever user runs the test.
  test_support::write_all(dir_ / "blocker", "a file where a folder would go");
  auto vars = env(free_port());
  vars.emplace_back("VELMORANT_DB_PATH", (dir_ / "blocker" / "data" / "memory.db").string());
  ServiceProcess p(vars);
  const std::string folder = (dir_ / "blocker" / "data").string();
  // The folder goes into a regular expression, so its special characters are escaped first: a.b
  // becomes a\.b and matches only a real dot.
  EXPECT_TRUE(p.wait_for(std::regex("--service: Cannot create the database folder '" +
                                    std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                    "': Not a directory"),
                         std::chrono::seconds(20)))
      << p.output();
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_FALSE(p.saw("<path>")) << p.output();
}

// A database that does not open stops the service with the whole text of the
// failure: its usual opening and the real paths.
TEST_F(Service, ADatabaseThatDoesNotOpenIsNamedWithItsPathsAndCodeOne) {
  std::filesystem::create_directories(dir_ / "vault");
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "keys");
  const auto db_path = dir_ / "data" / "memory.db";
  const auto key_path = dir_ / "keys" / "db.key";
  const std::string head = "[Velmorant] --service: failed to initialize database: Failed to initialize database: ";
  // Each case prepares the key and database files, then names the exact line the service must
  // print.
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string line;
  } cases[] = {
      {"key file of 63 characters", [&] { test_support::write_all(key_path, std::string(63, 'a')); },
       head + "Database connection failed: Cannot open " + db_path.string() +
           ": db key file invalid: " + key_path.string() +
           " does not contain a valid 64-character hex key \xE2\x80\x94 refusing to treat this as a fresh install and "
           "generate a replacement. Fix or deliberately remove the file if it's meant to be regenerated."},
      {"database under another key",
       [&] {
         // Points this process at the key file the service will use, so the database is created
         // under the key in it.
         test_support::ScopedEnv key("VELMORANT_DB_KEY_FILE", key_path.string());
         ASSERT_TRUE(db::init_database(db_path.string()));
         db::close_idle_connections();
         // Puts another key of the right form in its place. The file passes the length check, and
         // the failure comes only when the database is read.
         test_support::write_all(key_path, std::string(64, '7'));
       },
       head + "Schema initialization failed: entities table: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the files of the one before; remove does not fail when there is
    // nothing to remove.
    std::filesystem::remove(db_path);
    std::filesystem::remove(key_path);
    c.prepare();
    ServiceProcess p(env(free_port()));
    EXPECT_TRUE(p.wait_for(std::regex("--service: failed to initialize database"), std::chrono::seconds(60)))
        << p.output();
    EXPECT_EQ(p.wait_exit(), 1);
    // The line breaks on both sides make this a match of the whole line, so extra text before or
    // after the expected message fails. The added first one lets the very first line match too.
    EXPECT_NE(("\n" + p.output()).find("\n" + c.line + "\n"), std::string::npos) << p.output();
  }
}

TEST_F(Service, AnnouncesAddressAndCodeThenFindsADroppedDocument) {
  std::filesystem::create_directories(dir_ / "vault");
  std::filesystem::create_directories(dir_ / "data");
  const int port = free_port();
  ServiceProcess p(env(port));
  // The two waits are ordered: the address line has to come before the pairing code.
  auto address = p.wait_for(std::regex("^\\[Velmorant\\] Running in --service mode \\(no window/tray\\) — MCP server on "
                                       "0\\.0\\.0\\.0:(\\d+)$"),
                            std::chrono::seconds(60));
  ASSERT_TRUE(address) << p.output();
  EXPECT_EQ((*address)[1].str(), std::to_string(port));
  auto code = p.wait_for(std::regex("^\\[Velmorant\\] LAN pairing code: ([0-9a-f]{16}) \\(required for any "
                                    "non-loopback request; see (.*)\\)$"),
                         std::chrono::seconds(10));
  ASSERT_TRUE(code) << p.output();
  EXPECT_EQ((*code)[2].str(), (dir_ / "keys" / "pairing.code").string());
  // The file holds the code alone, without a line break, and it is the same code that was
  // announced.
  EXPECT_EQ(test_support::read_all(dir_ / "keys" / "pairing.code"), (*code)[1].str());

  // The connector answers; a new agent is refused until the user grants it.
  std::string reply;
  // An empty reply means that the connector does not listen yet; a hundred tries 50 ms apart allow
  // it about five seconds.
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    reply = post(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","result":{},"id":1})");

  // The watcher's line can come before or after those read above, hence the search from the start.
  // The document is written only after it, so that it is found as a newly dropped file and not by
  // a scan at start.
  ASSERT_TRUE(p.wait_for(std::regex("File watcher started successfully"), std::chrono::seconds(30), true))
      << p.output();

  test_support::write_all(dir_ / "vault" / "harbour-notes.md", "# Harbour\n\nThe quillfeather inventory is kept in the north shed.\n");
  const std::string search =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"quillfeather","mode":"keyword"}}})";
  // The agent needs the communication tier; grant it the way an approval does.
  post(port, search);
  util::Json found;
  // Repeats the search while two things settle: the grant, and the reading of the dropped file,
  // until which the search succeeds with zero matches. With 100 ms between the tries, that leaves
  // at least ten seconds.
  for (int i = 0; i < 100; ++i) {
    auto parsed = util::parse_json(post(port, search));
    // This error code is the refusal of an agent without access. The grant is written straight
    // into the service's database from this process, which needs the service's key file for it,
    // and the running service must honour it without a restart.
    if (parsed && parsed->contains("error") && (*parsed)["error"]["code"] == -32001) {
      test_support::ScopedEnv key("VELMORANT_DB_KEY_FILE", (dir_ / "keys" / "db.key").string());
      ASSERT_TRUE(db::upsert_access_scope((dir_ / "data" / "memory.db").string(), "e2e-agent", false, true, false));
    } else if (parsed && parsed->contains("result") &&
               (*parsed)["result"]["structuredContent"]["total_matches"].get<int>() > 0) {
      found = *parsed;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(found.is_null()) << p.output();
  // Compares only the end of the path, so the place of the temporary folder does not matter.
  EXPECT_TRUE(found["result"]["structuredContent"]["results"][0]["source"].get<std::string>().ends_with(
      "/vault/harbour-notes.md"));
}

// Without a display and with a saved configuration, the desktop program serves
// agents before anyone opens its page.
TEST_F(Service, DesktopModeWithoutADisplayStartsTheSavedVaultForAgents) {
  const auto db_path = dir_ / "data" / "memory.db";
  std::filesystem::create_directories(dir_ / "vault");
  std::filesystem::create_directories(dir_ / "data");
  const int port = free_port();
  {
    // Creates the database and saves the configuration from this process with the same key file
    // and configuration folder that the child gets below, so the child finds both.
    test_support::ScopedEnv key("VELMORANT_DB_KEY_FILE", (dir_ / "keys" / "db.key").string());
    test_support::ScopedEnv config("VELMORANT_CONFIG_DIR", (dir_ / "base").string());
    ASSERT_TRUE(db::init_database(db_path.string()));
    db::close_idle_connections();
    platform::save_last_config(db_path.string(), (dir_ / "vault").string(), static_cast<std::uint16_t>(port));
  }
  auto environment = env(port);
  // Takes out the database, the watched folder and the port, so the child can learn them only from
  // the saved configuration.
  std::erase_if(environment, [](const auto& kv) { return kv.first.starts_with("VELMORANT_DB_PATH") ||
                                                         kv.first.starts_with("VELMORANT_WATCH_PATH") ||
                                                         kv.first == "VELMORANT_MCP_PORT"; });
  // DISPLAY is already empty in env; with this one empty too, neither kind of display is offered.
  environment.emplace_back("WAYLAND_DISPLAY", "");
  ServiceProcess p(environment, true);
  ASSERT_TRUE(p.wait_for(std::regex("open the UI in a browser at http://127\\.0\\.0\\.1:"), std::chrono::seconds(60)))
      << p.output();
  // The port shows that the saved configuration was used, as the child was not given it in any
  // other way.
  ASSERT_TRUE(p.wait_for(std::regex("MCP Server listening on [0-9.]+:" + std::to_string(port) + " "),
                         std::chrono::seconds(60), true))
      << p.output();
  EXPECT_EQ(post(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","result":{},"id":1})");
  EXPECT_TRUE(p.wait_for(std::regex("File watcher started successfully"), std::chrono::seconds(30), true))
      << p.output();
}

// Polls the port's health answer until it holds `needle`.
bool health_shows(int port, const std::string& needle, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (send_request(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").find(needle) !=
        std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(Service, AFeedThatBlocksThisVersionRetiresItUntilALaterNoticeLiftsTheBlock) {
  std::filesystem::create_directories(dir_ / "vault");
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "feed");
  const auto certs = test_support::make_test_certificates(dir_ / "feed");
  const auto key = test_support::make_minisign_key(dir_ / "feed", "feed");
  // The key file has a comment line and CRLF line ends, and the service must still read the key
  // from it.
  test_support::write_all(dir_ / "feed" / "trusted-keys", "# feed key\r\n" + key.key_line + "\r\n");
  test_support::HttpsServer feed(certs);
  // Serves a notice together with a signature made over exactly the same text; a notice changed
  // without signing it again would no longer match its signature.
  const auto publish = [&](const std::string& notice) {
    feed.set("/latest.json", {200, notice});
    feed.set("/latest.json.sig", {200, test_support::minisign_signature(key, dir_ / "feed", notice)});
  };
  const int port = free_port();
  auto environment = env(port);
  // Sends the child to the local feed with the keys and the certificate authority made above, and
  // turns on network access and device sync, so that there is something for the retirement to turn
  // off.
  environment.insert(environment.end(), {{"VELMORANT_UPDATE_FEED_URL", feed.url("/latest.json")},
                                         {"VELMORANT_UPDATE_TRUSTED_KEYS_FILE", (dir_ / "feed" / "trusted-keys").string()},
                                         {"VELMORANT_UPDATE_CA_FILE", certs.ca_file.string()},
                                         {"VELMORANT_MCP_LAN", "1"},
                                         {"VELMORANT_SERVICE_ENABLE_SYNC", "1"}});
  const std::string retired_text =
      "[app_retired] Velmorant Rozor is running, but this version has been retired for security reasons, so its AI "
      "tool connector and device sync are turned off.";
  const std::string search =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"x"}}})";

  // The block covers versions below 1.9.0, so the test works only while the program built here is
  // older than that.
  publish(R"({"version":"1.9.0","seq":4,"blocked":["<1.9.0"],"message":"Security fix in 1.9.0."})");
  {
    ServiceProcess p(environment);
    // Network access must be seen on before the first check of the feed, or the later turning off
    // would prove nothing.
    ASSERT_TRUE(health_shows(port, "\"network_access\":\"on\"", std::chrono::seconds(60))) << p.output();
    // The first background cycle comes 20 s after start.
    ASSERT_TRUE(p.wait_for(std::regex("^\\[Velmorant\\] This version is retired \\(blocked\\): turning off the "
                                      "connector and device sync\\.$"),
                           std::chrono::seconds(60), true))
        << p.output();
    ASSERT_TRUE(health_shows(port, "\"status\":\"app_retired\"", std::chrono::seconds(10))) << p.output();
    const auto reply = util::parse_json(post(port, search));
    ASSERT_TRUE(reply) << p.output();
    // The refusal comes as an ordinary tool result and not as a protocol error, so the agent can
    // show its text. Only the beginning is compared, as more may follow it.
    EXPECT_TRUE((*reply)["result"]["content"][0]["text"].get<std::string>().starts_with(retired_text)) << reply->dump();
  }
  // Read after the block has ended the first process, so this is the state that the restarted one
  // begins with.
  EXPECT_NE(test_support::read_all(dir_ / "base" / "VelmorantVault" / "update_state.json")
                .find("\"message\": \"Security fix in 1.9.0.\""),
            std::string::npos);

  // Restarted: the saved block holds from the start (no connector, no device sync) until the
  // feed's next notice lifts it.
  publish(R"({"version":"1.9.0","seq":5})");
  ServiceProcess p(environment);
  ASSERT_TRUE(p.wait_for(std::regex("^\\[Velmorant\\] --service: device sync stays off: "), std::chrono::seconds(60), true))
      << p.output();
  // Has to be seen before the first check of the feed lifts the block.
  ASSERT_TRUE(health_shows(port, "\"status\":\"app_retired\"", std::chrono::seconds(30))) << p.output();
  ASSERT_TRUE(p.wait_for(std::regex("^\\[Velmorant\\] This version is no longer retired\\.$"), std::chrono::seconds(60),
                         true))
      << p.output();
  EXPECT_TRUE(health_shows(port, "\"status\":\"healthy\"", std::chrono::seconds(20))) << p.output();
  EXPECT_TRUE(health_shows(port, "\"network_access\":\"on\"", std::chrono::seconds(5))) << p.output();
  // Other answers are fine here, such as the refusal of an agent without a grant; only the
  // retirement text must be gone.
  EXPECT_EQ(post(port, search).find("app_retired"), std::string::npos);
}

// The real program in service mode pairs with a node in this process through
// a code dropped in its code file; both sides then list each other.
TEST_F(Service, PairsThroughTheCodeFileAndBothSidesListEachOther) {
  std::filesystem::create_directories(dir_ / "vault");
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "here");
  // This process and the service are two devices, so each needs its own database key and device
  // key. These overrides also reach the child through its inherited environment, which is why the
  // device key is set again for the service below.
  test_support::ScopedEnv here_db_key("VELMORANT_DB_KEY_FILE", (dir_ / "here" / "db.key").string());
  test_support::ScopedEnv here_device_key("VELMORANT_DEVICE_KEY_FILE", (dir_ / "here" / "device.key").string());
  test_support::ScopedEnv here_port("VELMORANT_SYNC_PORT", std::nullopt);
  const std::string here_db = (dir_ / "here" / "memory.db").string();
  ASSERT_TRUE(db::init_database(here_db).has_value());
  ASSERT_TRUE(device_sync::start_device_sync(here_db).has_value());
  // Device sync has to run on this side before a pairing code can be made, and it must go on
  // running until the service has used the code.
  auto code = device_sync::start_device_pairing();
  ASSERT_TRUE(code.has_value()) << code.error();
  // Ends in a line break, as a file written by hand would; the service must accept the code all
  // the same.
  test_support::write_all(dir_ / "pair.code", (*code)["pairing_code"].get<std::string>() + "\n");

  auto service_env = env(free_port());
  service_env.push_back({"VELMORANT_SERVICE_PAIR_CODE_FILE", (dir_ / "pair.code").string()});
  service_env.push_back({"VELMORANT_DEVICE_KEY_FILE", (dir_ / "keys" / "device.key").string()});
  ServiceProcess p(service_env);
  // What the service prints is the id of the device it paired with, that is, of this process.
  auto paired = p.wait_for(std::regex("--service: paired \\(\\{\"device_id\":\"([0-9a-f]{64})\"\\}\\)"),
                           std::chrono::seconds(60), true);
  ASSERT_TRUE(paired) << p.output();
  EXPECT_EQ((*paired)[1].str(), device_sync::get_device_sync_status()["own_device_id"]);

  // This side recorded the service's device, unlabelled; the service recorded
  // this one as "headless service".
  const auto service_key = test_support::read_all(dir_ / "keys" / "device.key");
  auto here_list = db::list_paired_devices(here_db);
  ASSERT_TRUE(here_list && here_list->size() == 1u);
  EXPECT_TRUE((*here_list)[0]["label"].is_null());
  // Derives the service's id from its device key file, so the entry recorded here is checked
  // against the key itself and not against what the service reports.
  auto key = device_sync::parse_device_key_hex(service_key);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*here_list)[0]["device_id"], device_sync::node_id_text(device_sync::node_id_of(*key)));
  {
    // Switches this process to the service's key for as long as it reads that database; the value
    // for this side's own database returns at the end of the block.
    test_support::ScopedEnv service_db_key("VELMORANT_DB_KEY_FILE", (dir_ / "keys" / "db.key").string());
    auto there = db::list_paired_devices((dir_ / "data" / "memory.db").string());
    ASSERT_TRUE(there && there->size() == 1u);
    EXPECT_EQ((*there)[0]["label"], "headless service");
    EXPECT_EQ((*there)[0]["device_id"], (*paired)[1].str());
  }
  // Sync stops before the connections are closed, and both happen while the overrides for this
  // side's files are still in place.
  device_sync::stop_device_sync();
  db::close_idle_connections();
}

}  // namespace
