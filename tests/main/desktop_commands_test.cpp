/*
 * Runs the desktop commands by name with JSON arguments and checks the exact answer or error text,
 * then what the command left behind in the database, the settings file, the vault folder and the
 * events sent to the page. Most tests go through the shared fixture, which supplies the database
 * path, the vault and a context, while the argument readers, the root id collector and the hash
 * budget are called directly. Hooks stand in for the confirm dialog, the opener and the tray, so a
 * test sets the reply it wants before it runs the command. Where a command leaves work running,
 * the test waits for that work before it reads the recorded events.
 */
#include "main/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/agents/access_requests.hpp"
#include "db/agents/agent_tokens.hpp"
#include "db/core/connection.hpp"
#include "db/files/watch_roots.hpp"
#include "db/schema.hpp"
#include "db/tasks/tasks.hpp"
#include "main/command_args.hpp"
#include "main/unfinished_backups.hpp"
#include "mcp_server/agent_identity.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tools/documents.hpp"
#include "mirrors/tasks.hpp"
#include "platform/current_paths.hpp"
#include "platform/last_config.hpp"
#include "support/command_fixture.hpp"
#include "support/db_fixture.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"

namespace {

namespace fs = std::filesystem;
using app::CommandContext;
using app::CommandKind;
using app::CommandResult;
using util::Json;

using test_support::call;
using test_support::write_file;
using DesktopCommandsTest = test_support::CommandsTest;

// Pins the command table as a whole: 93 distinct names, 18 of them answered synchronously. Adding,
// removing or changing the kind of a command means changing these totals here, which makes such a
// change deliberate.
TEST(DesktopCommandTable, KnowsEveryNameOnceWithItsAnsweringKind) {
  const auto commands = app::desktop_commands();
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& c : commands) {
    // The second half of what insert returns is false for a name already in the set, so a repeated
    // entry is reported under its own name and not just as a wrong total.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 9u) << c.name;
    EXPECT_LE(c.name.size(), 29u) << c.name;
    if (c.kind == CommandKind::Sync) ++sync;
  }
  EXPECT_EQ(names.size(), 93u);
  EXPECT_EQ(sync, 18u);
  for (std::string_view name : {"start_recurrence_maintenance", "resume_device_sync_if_enabled", "get_tasks",
                                "open_vault_file", "get_debug_seed_config", "search_memory"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // Absence is pinned as well: registering this name would fail here even if the total above were
  // adjusted for it.
  EXPECT_FALSE(names.contains("app_version"));
}

// Names match exactly, so a capital letter, a trailing blank, a missing last letter and the empty
// name all miss. The error quotes the name untouched: "get_tasks " gives two blanks before "not
// found", and the empty name gives two blanks after "command".
TEST_F(DesktopCommandsTest, UnknownNamesAreAnsweredWithTheNameAsReceived) {
  for (const std::string name : {"Get_tasks", "get_tasks ", "get_task", ""}) {
    auto r = run(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "command " + name + " not found");
  }
}

// Tells the two kinds of command apart by the thread on which the reply callback runs: a
// synchronous command replies on the caller's thread before invoke returns, a task command on
// another one. The context gets a runtime of its own so that the tasks have somewhere to run.
TEST_F(DesktopCommandsTest, TaskCommandsAnswerFromTheRuntimeAndSyncOnesAtOnce) {
  auto runtime = std::make_shared<app::Runtime>(2);
  CommandContext ctx{std::make_shared<app::AppContext>(runtime, db_path_, vault_, 3001), ctx_.app};
  const auto caller = std::this_thread::get_id();
  struct Answer {
    std::thread::id thread;
    CommandResult result;
  };
  auto ask = [&](const std::string& name, Json args) {
    // The promise is shared because the callback may run after ask has returned. The callback
    // holds a copy of the pointer, so the promise lives until the reply has been stored.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    registry_.invoke(name, std::move(args), ctx, [answer](CommandResult r) {
      answer->set_value({std::this_thread::get_id(), std::move(r)});
    });
    return future;
  };
  // Missing arguments of a task command are reported by its task.
  auto search = ask("search_memory", Json::object());
  // The key differs from the expected one only in its first letter, and that counts as missing.
  // The error names the key as the command spells it, not as it was sent.
  auto other = ask("get_file_chunks", Json{{"FilePath", "/x"}});
  auto sync = ask("get_debug_seed_config", Json::object());
  // A wait of zero seconds only looks at the future. It is ready here only if the callback had
  // already run when invoke came back.
  ASSERT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(sync.get().thread, caller);
  auto s = search.get();
  EXPECT_NE(s.thread, caller);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(),
            "invalid args `query` for command `search_memory`: command search_memory missing required key query");
  auto o = other.get();
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(),
            "invalid args `filePath` for command `get_file_chunks`: command get_file_chunks missing required key "
            "filePath");
  // Reached after both task answers have been taken, so stopping the runtime cuts off no reply the
  // test still waits for.
  runtime->shutdown();
}

// The registry hands a handler an empty object whenever the arguments are anything else. Without
// that, an array of two would report size 2 here, and value, which works on objects only, would
// throw for the string and the number.
TEST(CommandRegistry, ArgumentsThatAreNotAnObjectCountAsEmpty) {
  app::CommandRegistry registry;
  registry.add("count_keys", CommandKind::Sync, [](const Json& args, const CommandContext&) -> CommandResult {
    return Json{{"size", args.size()}, {"n", args.value("n", 0)}};
  });
  // The handler above does not read its context, so both pointers can be null.
  const CommandContext ctx{nullptr, nullptr};
  for (const Json& args : {Json(), Json::array({1, 2}), Json("n"), Json(7), Json::object()}) {
    auto r = call(registry, ctx, "count_keys", args);
    ASSERT_TRUE(r) << args.dump() << ": " << r.error();
    EXPECT_EQ(*r, (Json{{"size", 0}, {"n", 0}})) << args.dump();
  }
  // The counterpart to the loop: a real object reaches the handler as it is, with one key and n
  // equal to 3.
  EXPECT_EQ(*call(registry, ctx, "count_keys", Json{{"n", 3}}), (Json{{"size", 1}, {"n", 3}}));
}

// Of the six rows three have a text root_id, and these come back in row order with the repeated
// "/b" kept, so a caller that needs distinct ids has to remove duplicates itself. A missing id, a
// number and a row that is not an object are passed over without an error.
TEST(CollectRootIds, KeepsTheTextIdsInRowOrderAndSkipsTheRest) {
  EXPECT_TRUE(app::collect_root_ids({}).empty());
  const std::vector<Json> rows = {
      Json{{"root_id", "/b"}, {"label", "B"}},
      Json{{"label", "no id"}},
      Json{{"root_id", 7}},
      Json::array({"/x"}),
      Json{{"root_id", "/a"}},
      Json{{"root_id", "/b"}},
  };
  EXPECT_EQ(app::collect_root_ids(rows), (std::vector<std::string>{"/b", "/a", "/b"}));
}

// One row of the decoding tables below. The loops turn a successful read into an empty string and
// compare it with expected_error, so one comparison covers both outcomes, and what names the row
// when it fails.
struct ArgCase {
  const char* what;
  Json args;
  std::string expected_error;  // empty: reads
};

// Covers the readers that commands use for their arguments. The messages share one prefix with the
// key and the command, followed either by "missing required key" or by the type or value found and
// the one expected. The page receives these texts as they stand, so the tables compare them whole.
TEST(CommandArgs, DecodingFollowsTheKindsAndNamesTheFirstBadKey) {
  // A required text must be present and be a string. An empty string is accepted, and the
  // unrelated key beside it in the last row is ignored, so extra arguments do no harm.
  const std::vector<ArgCase> texts = {
      {"absent", Json::object(),
       "invalid args `query` for command `search_memory`: command search_memory missing required key query"},
      {"null", Json{{"query", nullptr}},
       "invalid args `query` for command `search_memory`: invalid type: null, expected a string"},
      {"number", Json{{"query", 5}},
       "invalid args `query` for command `search_memory`: invalid type: integer `5`, expected a string"},
      {"other case", Json{{"Query", "x"}},
       "invalid args `query` for command `search_memory`: command search_memory missing required key query"},
      {"array args", Json::array({"x"}),
       "invalid args `query` for command `search_memory`: command search_memory missing required key query"},
      {"string", Json{{"query", ""}, {"state", 1}}, ""},
  };
  for (const auto& c : texts) {
    auto r = app::args::text(c.args, "search_memory", "query");
    EXPECT_EQ(r ? std::string() : r.error(), c.expected_error) << c.what;
  }

  // An optional count is none when it is absent or null, but anything else must be a JSON integer
  // that is not negative. 10.0 and 1e3 are refused although they are whole. 18446744073709551616
  // is one more than 64 bits hold, so the parser has already made a floating point number of it,
  // which is what the message shows; 18446744073709551615 still reads.
  const std::vector<ArgCase> counts = {
      {"negative", Json{{"offset", -1}},
       "invalid args `offset` for command `get_tasks`: invalid value: integer `-1`, expected u64"},
      {"whole float", Json{{"offset", 10.0}},
       "invalid args `offset` for command `get_tasks`: invalid type: floating point `10.0`, expected u64"},
      {"exponent", Json::parse(R"({"offset": 1e3})"),
       "invalid args `offset` for command `get_tasks`: invalid type: floating point `1000.0`, expected u64"},
      {"above u64", Json::parse(R"({"offset": 18446744073709551616})"),
       "invalid args `offset` for command `get_tasks`: invalid type: floating point `1.8446744073709552e+19`, "
       "expected u64"},
      {"string", Json{{"offset", "3"}},
       "invalid args `offset` for command `get_tasks`: invalid type: string \"3\", expected u64"},
      {"null is none", Json{{"offset", nullptr}}, ""},
      {"absent is none", Json::object(), ""},
      {"max", Json::parse(R"({"offset": 18446744073709551615})"), ""},
  };
  for (const auto& c : counts) {
    auto r = app::args::optional_count(c.args, "get_tasks", "offset");
    EXPECT_EQ(r ? std::string() : r.error(), c.expected_error) << c.what;
  }

  // A required flag does not take null for false: the caller has to say which it means.
  auto flag = app::args::flag(Json{{"fullRwScope", nullptr}}, "update_agent_scope", "fullRwScope");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error(),
            "invalid args `fullRwScope` for command `update_agent_scope`: invalid type: null, expected a boolean");
  // Nothing is converted to a boolean: the number 1 and the text "true" are both refused, by the
  // required and by the optional reader.
  EXPECT_FALSE(app::args::flag(Json{{"f", 1}}, "c", "f"));
  EXPECT_FALSE(app::args::optional_flag(Json{{"f", "true"}}, "c", "f"));

  // Each element is checked, and one bad element fails the whole list. The message uses the list's
  // key but describes the element, here the integer 2 in second place.
  auto list = app::args::text_list(Json{{"messageIds", Json::array({"a", 2})}}, "get_chat_receipts", "messageIds");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "invalid args `messageIds` for command `get_chat_receipts`: invalid type: integer `2`, expected a string");
  // An empty list that was given stays different from no list at all. The check therefore has two
  // layers, first that the read succeeded and then that the optional holds a value, before the
  // vector itself is looked at.
  auto empty = app::args::optional_text_list(Json{{"tags", Json::array()}}, "confirm_fact", "tags");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // For a raw JSON argument null is a proper value, so only an absent key is an error.
  auto value = app::args::json_value(Json{{"input", nullptr}}, "save_job_posting", "input");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
  EXPECT_FALSE(app::args::json_value(Json::object(), "save_job_posting", "input"));
  // The optional raw reader leaves the value's type alone, here a plain string. The two stars go
  // through the result and then through the optional.
  auto optional_value = app::args::optional_json_value(Json{{"fields", "x"}}, "confirm_fact", "fields");
  ASSERT_TRUE(optional_value && optional_value->has_value());
  EXPECT_EQ(**optional_value, "x");

  // The port reader checks only what 16 bits can hold. 70000 is refused rather than wrapped around
  // to 4464, and null is an error because this argument is required. Zero passes here; the lower
  // limit of 1024 belongs to the command's body.
  const std::vector<ArgCase> ports = {
      {"too large", Json{{"port", 70000}},
       "invalid args `port` for command `set_mcp_port`: invalid value: integer `70000`, expected u16"},
      {"negative", Json{{"port", -1}},
       "invalid args `port` for command `set_mcp_port`: invalid value: integer `-1`, expected u16"},
      {"null", Json{{"port", nullptr}},
       "invalid args `port` for command `set_mcp_port`: invalid type: null, expected u16"},
      {"zero", Json{{"port", 0}}, ""},
      {"max", Json{{"port", 65535}}, ""},
  };
  for (const auto& c : ports) {
    auto r = app::args::port(c.args, "set_mcp_port", "port");
    EXPECT_EQ(r ? std::string() : r.error(), c.expected_error) << c.what;
  }
}

// A command whose arguments cannot be read must have no effect. For the port this is checked
// twice: the state still holds 3001, and no settings file has appeared.
TEST_F(DesktopCommandsTest, FirstFailingArgumentWinsAndTheBodyDoesNotRun) {
  auto r = run("open_vault_file", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `filePath` for command `open_vault_file`: command open_vault_file missing required key "
            "filePath");
  auto port = run("set_mcp_port", Json{{"port", 70000}});
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().find("invalid args `port`"), std::string::npos);
  EXPECT_EQ(ctx_.state->mcp_port(), 3001);
  EXPECT_FALSE(fs::exists(platform::last_config_path()));
}

// Follows the port through its two places, the running state and the settings file, which can
// differ: persist decides about the file only, and a failed save does not take the running port
// back.
TEST_F(DesktopCommandsTest, SetMcpPortSavesUnlessPersistIsFalseAndReportsAFailedSave) {
  // 80 fits the argument's type, so this refusal comes from the command itself, before the state
  // is touched.
  auto refused = run("set_mcp_port", Json{{"port", 80}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Port must be 1024 or higher.");
  EXPECT_EQ(ctx_.state->mcp_port(), 3001);

  ASSERT_TRUE(run("set_mcp_port", Json{{"port", 3005}, {"persist", false}}));
  EXPECT_EQ(ctx_.state->mcp_port(), 3005);
  EXPECT_FALSE(platform::load_last_config());

  // Leaving persist out and passing null both mean save. The two ports differ so that the second
  // round cannot pass on what the first one wrote, and the file must also carry the current
  // database and vault paths, since a later start reads them from there.
  for (const Json& args : {Json{{"port", 3006}}, Json{{"port", 3007}, {"persist", nullptr}}}) {
    auto r = run("set_mcp_port", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    auto saved = platform::load_last_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->mcp_port, args["port"].get<std::uint16_t>());
    EXPECT_EQ(saved->db_path, db_path_);
    EXPECT_EQ(saved->watch_path, vault_);
  }

  // The settings folder cannot be made: the port is still set for this run,
  // but the UI must not be told it was saved.
  fs::remove_all(dir_ / "config");
  // A plain file in the folder's place makes creating the folder fail for any user. Taking away
  // permissions would not do, because root ignores them.
  write_file(dir_ / "config", "not a folder");
  auto unsaved = run("set_mcp_port", Json{{"port", 3008}});
  ASSERT_FALSE(unsaved);
  // Only the beginning is compared, as the rest of the message depends on why the save failed.
  EXPECT_TRUE(unsaved.error().starts_with("Failed to save the port: ")) << unsaved.error();
  EXPECT_EQ(ctx_.state->mcp_port(), 3008);
}

// The saved configuration is offered again only while the database file or the watched folder
// still exists. The test walks through nothing saved, folder only, both present, both gone and a
// damaged file; wherever there is nothing to offer the answer is null, not an error.
TEST_F(DesktopCommandsTest, LastKnownConfigCountsOnlyAConfigurationWithSomethingLeft) {
  auto none = run("get_last_known_config");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  platform::save_last_config(db_path_, vault_, 3009);  // the database file does not exist yet
  auto folder_only = run("get_last_known_config");
  ASSERT_TRUE(folder_only);
  // Comparing the dumped text checks the order of the keys as well as their values, because this
  // Json type keeps keys in the order they were added. mcp_enabled is null as the save above gave
  // no value for it.
  EXPECT_EQ(folder_only->dump(),
            Json({{"db_path", db_path_}, {"watch_path", vault_}, {"mcp_port", 3009}, {"mcp_enabled", nullptr},
                  {"mcp_lan_access", false}, {"db_exists", false}})
                .dump());

  // The configuration is not saved again here. db_exists turns true because the command looks at
  // the disk on each call.
  ASSERT_TRUE(db::init_database(db_path_));
  auto both = run("get_last_known_config");
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["db_exists"], true);

  // The settings file is still there after this, but both things it points to are gone, so
  // offering it would lead nowhere.
  fs::remove(db_path_);
  fs::remove_all(vault_);
  auto gone = run("get_last_known_config");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());

  // A settings file that cannot be parsed counts as none, so a damaged file does not turn into an
  // error for the page.
  write_file(platform::last_config_path(), "{not json");
  auto damaged = run("get_last_known_config");
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->is_null());

  auto seed = run("get_debug_seed_config");
  ASSERT_TRUE(seed);
  EXPECT_TRUE(seed->is_null());
}

// The switch to the new path comes before the open, so after a failure the state and the
// process-wide current paths both name the file that failed. Code that handles the error must not
// assume the earlier database is still selected; a further init_database call is what brings it
// back, as the end of the test shows.
TEST_F(DesktopCommandsTest, InitDatabaseSwitchesPathsEvenWhenTheOpenFails) {
  const auto garbage = (dir_ / "not-a-database.db").string();
  // The file needs content that is plainly no database: SQLite takes an empty file for a new,
  // empty database and would open it.
  write_file(garbage, std::string(8192, 'x'));
  auto failed = run("init_database", Json{{"dbPath", garbage}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to initialize database: ")) << failed.error();
  EXPECT_EQ(ctx_.state->db_path(), garbage);
  ASSERT_TRUE(platform::current_paths());
  EXPECT_EQ(platform::current_paths()->db_path, garbage);

  auto ok = run("init_database", Json{{"dbPath", db_path_}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "Database initialized at: " + db_path_);
  EXPECT_EQ(ctx_.state->db_path(), db_path_);
}

// Paths typed by the user are checked before the switch, unlike a failed open, which comes after
// it. A refusal here therefore leaves the earlier database selected.
TEST_F(DesktopCommandsTest, TypedPathsAreExpandedOrRefusedBeforeAnythingSwitches) {
  // HOME points into the test's own folder, so expanding "~/" cannot reach the real home
  // directory.
  test_support::ScopedEnv home("HOME", (dir_ / "home").string());
  write_file(dir_ / "blocker", "a file where a folder should be");
  const auto before = ctx_.state->db_path();
  struct Case {
    const char* command;
    const char* key;
    std::string typed;
    std::string error;
  };
  // A relative path and "~other/" are both "not a full path": only "~/" is expanded, not the home
  // of another user. The third path is complete but runs through a plain file, so making its
  // folder fails with the system's reason. The watcher's folder follows the same rule in its own
  // words.
  const Case refused[] = {
      {"init_database", "dbPath", "data/memory.db",
       "The database path 'data/memory.db' is not a full path. Type it from the root, starting with / (or ~/ for "
       "your home folder)."},
      {"init_database", "dbPath", "~other/memory.db",
       "The database path '~other/memory.db' is not a full path. Type it from the root, starting with / (or ~/ for "
       "your home folder)."},
      {"init_database", "dbPath", (dir_ / "blocker" / "db" / "memory.db").string(),
       "Cannot create the database folder '" + (dir_ / "blocker" / "db").string() + "': Not a directory"},
      {"start_file_watcher", "watchPath", "notes",
       "The files folder 'notes' is not a full path. Type it from the root, starting with / (or ~/ for your home "
       "folder)."},
  };
  for (const auto& c : refused) {
    auto r = run(c.command, Json{{c.key, c.typed}});
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error(), c.error);
  }
  // One comparison after the loop covers all the refusals, since any of them that had switched
  // would have left a different path.
  EXPECT_EQ(ctx_.state->db_path(), before);
  EXPECT_FALSE(fs::exists(dir_ / "data"));

  // "~/" is the home folder, and a missing database folder is made.
  auto made = run("init_database", Json{{"dbPath", "~/vault/db/memory.db"}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(ctx_.state->db_path(), (dir_ / "home/vault/db/memory.db").string());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "home/vault/db/memory.db"));
}

TEST_F(DesktopCommandsTest, WatchRootsFilesAndChunksComeFromTheIndex) {
  init_db_with_vault_root();
  // The ids run against the times, c2 at 10:00:00 and c1 at 10:00:01, so an answer sorted by chunk
  // id would fail below. The third row belongs to another file and must stay out. The markup in c2
  // has to come back unchanged.
  exec("INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES "
       "('c2', 'second <b>part</b>', '" + vault_ + "/a.md', '2026-01-01 10:00:00'),"
       "('c1', 'first part', '" + vault_ + "/a.md', '2026-01-01 10:00:01'),"
       "('x1', 'other', '" + vault_ + "/b.md', '2026-01-01 10:00:02')");

  auto roots = run("list_watch_roots");
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0]["root_id"], vault_);

  auto chunks = run("get_file_chunks", Json{{"filePath", vault_ + "/a.md"}});
  ASSERT_TRUE(chunks) << chunks.error();
  EXPECT_EQ(chunks->dump(),
            Json::array({Json{{"chunk_id", "c2"}, {"content", "second <b>part</b>"}, {"created_at", "2026-01-01 10:00:00"}},
                         Json{{"chunk_id", "c1"}, {"content", "first part"}, {"created_at", "2026-01-01 10:00:01"}}})
                .dump());
  // The file path is compared with the stored text as it is. A doubled slash names the same file
  // on disk but matches no row, and the answer is an empty array rather than an error.
  auto none = run("get_file_chunks", Json{{"filePath", vault_ + "//a.md"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto active = run("get_active_watch_path");
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, vault_);

  // With this single root the removal is refused. WritesFollowAFolderChangeAtOnce adds a second
  // root first, and there the same command succeeds.
  auto removed = run("remove_watch_root", Json{{"rootId", vault_}});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("Query execution failed: ")) << removed.error();
}

TEST_F(DesktopCommandsTest, SearchAnswersAnArrayAndReportsAnUnopenableDatabase) {
  init_db_with_vault_root();
  test_support::StdoutCapture out;
  auto empty = run("search_memory", Json{{"query", "zebracorn"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->is_array());

  // SQLite creates a missing file but not a missing folder, so no database can be opened at this
  // path. The command has to report that instead of answering with an empty array, which would
  // look like a search without hits.
  ctx_.state->set_db_path((dir_ / "missing-folder" / "x.db").string());
  auto failed = run("search_memory", Json{{"query", "anything"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Search failed: ")) << failed.error();
  EXPECT_EQ(failed.error().find(dir_.path().string()), std::string::npos) << "folder names are redacted";
}

TEST_F(DesktopCommandsTest, SemanticSearchStatusSaysWhenTheModelIsMissingAndWhereItGoes) {
  // With the data folder moved into the test's own directory, a model already installed on the
  // machine is not found, and the expected model_dir can be written out in full.
  test_support::ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
  test_support::ScopedEnv offline("VELMORANT_MODEL_DOWNLOAD", "0");
  // GoogleTest allows one capture of stderr at a time, so the capture is ended right after the
  // command, before an assertion can leave the test. The captured text itself is not checked.
  testing::internal::CaptureStderr();
  auto status = run("get_semantic_search_status");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(util::dump_json(*status),
            util::dump_json(Json{{"semantic", false},
                                 {"model_name", "all-MiniLM-L6-v2"},
                                 {"model_dir", (dir_ / "data/VelmorantVault/models/all-MiniLM-L6-v2").string()}}));
}

// The budget comes in mebibytes and is turned into bytes: 1 gives 1,048,576. No value means 1024
// of them, or 1,073,741,824 bytes, while an explicit 0 stays 0 and does not fall back to that
// default. Everything above 16,384 is held at 17,179,869,184 bytes, including the largest 64-bit
// number, whose size in bytes would not fit in 64 bits.
TEST(DuplicateReport, BudgetIsClampedAndDefaulted) {
  struct Case {
    std::optional<std::uint64_t> mb;
    std::uint64_t bytes;
  };
  for (const auto& c : {Case{std::nullopt, 1'073'741'824ull}, Case{0, 0}, Case{1, 1'048'576ull},
                        Case{16'384, 17'179'869'184ull}, Case{100'000, 17'179'869'184ull},
                        Case{UINT64_MAX, 17'179'869'184ull}}) {
    EXPECT_EQ(app::duplicate_hash_budget_bytes(c.mb), c.bytes) << (c.mb ? *c.mb : 0);
  }
}

// A refused target must not reach the opener at all, so each case checks the error text and also
// how often the opener was called: once for a success, not at all for a refusal.
TEST_F(DesktopCommandsTest, OpeningChecksTargetsBeforeHandingThemToTheDesktop) {
  init_db_with_vault_root();
  write_file(fs::path(vault_) / "note.md", "x");
  write_file(dir_ / "outside.md", "x");
  fs::create_directories(fs::path(vault_) / "sub");

  struct Case {
    const char* command;
    Json args;
    std::string error;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"open_external_url", Json{{"url", "http://example.org"}}, "Refusing to open a non-https URL"},
      {"open_external_url", Json{{"url", "HTTPS://example.org"}}, "Refusing to open a non-https URL"},
      {"open_external_url", Json{{"url", "https:/"}}, "Refusing to open a non-https URL"},
      {"open_external_url", Json{{"url", "https://"}}, ""},
      {"open_vault_file", Json{{"filePath", vault_ + "/note.md"}}, ""},
      {"open_vault_file", Json{{"filePath", vault_ + "/sub/../note.md"}}, ""},
      {"open_vault_file", Json{{"filePath", (dir_ / "outside.md").string()}},
       "File is outside the configured vault folder."},
      // A sibling whose name begins with the vault's name is not inside it.
      {"open_vault_file", Json{{"filePath", vault_ + "/../vault-other.md"}}, "File not found: " + vault_ + "/../vault-other.md"},
      {"open_vault_file", Json{{"filePath", vault_ + "/sub"}}, "File not found: " + vault_ + "/sub"},
      {"open_vault_folder", Json::object(), ""},
      {"open_profile_file", Json::object(), "Profile file not found yet — it's created once the vault starts."},
  };
  for (const auto& c : cases) {
    // The recorder belongs to the fixture and keeps growing, so it is emptied for each case to
    // make the count below stand for this case alone.
    opened_.clear();
    auto r = run(c.command, c.args);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.command << " " << c.args.dump();
    EXPECT_EQ(opened_.size(), c.error.empty() ? 1u : 0u) << c.command << " " << c.args.dump();
  }

  // This sibling exists, so it gets past the "not found" answer and reaches the vault check.
  // Comparing the paths as plain text would let it through, because its path begins with the same
  // characters as the vault's; whole path components have to match.
  write_file(dir_ / "vault-other" / "x.md", "x");
  auto sibling = run("open_vault_file", Json{{"filePath", (dir_ / "vault-other" / "x.md").string()}});
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error(), "File is outside the configured vault folder.");

  // The opener's own reason is put behind the command's text. The URL has a quote and an ampersand
  // in it and must arrive unchanged, and it is recorded although the opener then fails.
  opener_error_ = "no handler";
  auto failed = run("open_external_url", Json{{"url", "https://example.org/?a=\"&b"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not open URL: no handler");
  EXPECT_EQ(opened_.back(), "https://example.org/?a=\"&b");
}

// Clearing depends on an explicit yes. The inserted row is the witness: it must still be counted
// after a refusal and after a run with no dialog.
TEST_F(DesktopCommandsTest, ClearDatabaseDeclinedChangesNothing) {
  init_db_with_vault_root();
  exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c1', 'kept', '" + vault_ + "/a.md')");
  std::string asked;
  // Keeps the title and the length of the message, which is enough to notice a changed text
  // without repeating it here.
  app::confirm_dialog_hook.set([&asked](const std::string& title, const std::string& message) {
    asked = title + "|" + std::to_string(message.size());
    return false;
  });
  auto r = run("clear_database");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Clear database cancelled: not confirmed.");
  // 461 is the length of the message in bytes, so any rewording of the dialog needs a new number
  // here.
  EXPECT_EQ(asked, "Clear Database|461");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), "1");

  // With no dialog available at all, the answer is No as well.
  app::confirm_dialog_hook.reset();
  EXPECT_FALSE(run("clear_database"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), "1");
}

// Goes through a backup and a restore in the order a user would meet the obstacles: weak
// passphrase, declined dialog, wrong passphrase, success. The one inserted row shows whether the
// old content is really back.
TEST_F(DesktopCommandsTest, BackupAndConfirmedRestoreBringTheIndexBack) {
  init_db_with_vault_root();
  exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c1', 'kept', '" + vault_ + "/a.md')");
  const auto backup = (dir_ / "saved.velmorantbackup").string();
  auto weak = run("backup_database", Json{{"destPath", backup}, {"passphrase", "short"}});
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error(), "Passphrase must be at least 12 characters (currently 5).");
  // The passphrase has 15 characters, above the minimum of 12. Its apostrophe would end an SQL
  // string early if it were pasted into a statement without quoting.
  auto saved = run("backup_database", Json{{"destPath", backup}, {"passphrase", "it's a secret 1"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, backup);
  // Takes the row out of the live database, so that finding it at the end can only be the
  // restore's work.
  exec("DELETE FROM embeddings");

  app::confirm_dialog_hook.set([](const std::string&, const std::string&) { return false; });
  auto declined = run("restore_database", Json{{"sourcePath", backup}, {"passphrase", "it's a secret 1"}});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "Restore database cancelled: not confirmed.");

  std::string asked;
  app::confirm_dialog_hook.set([&](const std::string& title, const std::string&) {
    asked = title;
    return true;
  });
  // This passphrase is long enough, so it fails against the backup and not on its length. The
  // dialog says yes here, which shows that confirming does not replace the passphrase check.
  auto wrong = run("restore_database", Json{{"sourcePath", backup}, {"passphrase", "not the secret 1"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "restore failed: incorrect passphrase, or not a valid Velmorant backup file");
  auto restored = run("restore_database", Json{{"sourcePath", backup}, {"passphrase", "it's a secret 1"}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(asked, "Restore Database");
  // A successful restore answers with the path of the database it replaced, which is kept beside
  // the new one. The page can show it, and the file must really be there.
  EXPECT_TRUE(restored->get<std::string>().starts_with(db_path_ + ".before-restore-")) << *restored;
  EXPECT_TRUE(fs::exists(restored->get<std::string>()));
  EXPECT_EQ(scalar("SELECT content FROM embeddings WHERE chunk_id = 'c1'"), "kept");
}

// After a restore the program's own files in the vault follow the restored
// records: a task deleted since the backup gets its notes back, one created
// since loses its note; the user's own file among them stays.
TEST_F(DesktopCommandsTest, ARestoreBringsTheTaskNotesAndProfileInStepWithTheRecords) {
  init_db_with_vault_root();
  auto kept = db::tasks::create_task(db_path_, {.title = "Renew the harbour permit"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  const std::string kept_id = (*kept)["id"].get<std::string>();
  // The outcome's note is named from its type and date, so "Call" on 2025-04-02 becomes
  // call_20250402.md, the name looked for after the restore.
  auto outcome = db::tasks::record_outcome(db_path_, kept_id, "Call", "Called the office", std::nullopt, "2025-04-02",
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(outcome);
  const auto backup = (dir_ / "saved.velmorantbackup").string();
  ASSERT_TRUE(run("backup_database", Json{{"destPath", backup}, {"passphrase", "it's a secret 1"}}));

  // Since the backup: the task and its outcome deleted with their notes, another task made.
  auto deleted = db::tasks::delete_task(db_path_, kept_id, false);
  ASSERT_TRUE(deleted);
  (void)mirrors::remove_task_files(db_path_, vault_, kept_id, *deleted);
  auto later = db::tasks::create_task(db_path_, {.title = "AFTER-BACKUP marker"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(later);
  auto later_file = mirrors::write_task_file(vault_, *later);
  ASSERT_TRUE(later_file);
  // Two files of the user's own, one with front matter that says it is a task and one of plain
  // text. Neither the folder a file lies in nor its stated type may be enough for the restore to
  // delete it.
  write_file(fs::path(vault_) / "tasks" / "my-list.md", "---\ntype: Task\ntitle: My list\n---\nThings.\n");
  write_file(fs::path(vault_) / "outcomes" / "notes.md", "Plain notes.\n");

  app::confirm_dialog_hook.set([](const std::string&, const std::string&) { return true; });
  ASSERT_TRUE(run("restore_database", Json{{"sourcePath", backup}, {"passphrase", "it's a secret 1"}}));
  // Gathers the names in a set because a directory is listed in no fixed order. Comparing whole
  // sets also catches a file too many, not just a missing one.
  const auto names = [&](const char* folder) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(fs::path(vault_) / folder)) found.insert(e.path().filename().string());
    return found;
  };
  EXPECT_EQ(names("tasks"),
            (std::set<std::string>{mirrors::task_file_name("Renew the harbour permit", kept_id), "my-list.md"}));
  EXPECT_EQ(names("outcomes"), (std::set<std::string>{"call_20250402.md", "notes.md"}));
  EXPECT_FALSE(fs::exists(*later_file));
  // The name holds only the type and the date and could fit another outcome as well. The id inside
  // the note proves it was written from the restored record.
  EXPECT_NE(test_support::read_all(fs::path(vault_) / "outcomes" / "call_20250402.md")
                .find("outcome_id: " + (*outcome)["outcome_id"].get<std::string>()),
            std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(vault_) / "profile.md"));
}

// A backup killed while it copies leaves its copy and journal beside the
// destination; the next start removes them, and nothing else there.
TEST_F(DesktopCommandsTest, ABackupKilledWhileItCopiesIsRemovedAtTheNextStart) {
  init_db_with_vault_root();
  // Enough to copy that the kill lands while the copy is made.
  exec("CREATE TABLE filler (x BLOB)");
  // 6000 rows of 8000 random bytes make about 48 MB, which gives the parent time to see the copy
  // growing and to kill the child before it is finished.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO filler SELECT randomblob(8000) FROM n");
  const fs::path folder = dir_ / "backups";
  fs::create_directories(folder);
  const auto dest = (folder / "saved.velmorantbackup").string();
  // A complete backup first: it shows that a normal finish leaves no record behind, and it puts a
  // good file at the destination that the later cleanup must not touch.
  ASSERT_TRUE(run("backup_database", Json{{"destPath", dest}, {"passphrase", "it's a secret 1"}}));
  EXPECT_TRUE(fs::is_empty(app::unfinished_backups_folder()));
  // SQLite connections must not be carried into a forked process, so the idle ones are closed
  // before the first fork.
  db::close_idle_connections();

  // Lists the records of backups under way. With the error code a missing folder gives an empty
  // list instead of an exception.
  auto records = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app::unfinished_backups_folder(), ec)) found.push_back(e.path());
    return found;
  };
  std::string copy;
  // The child may finish before the parent catches it, and then copy stays empty and another
  // attempt is made, up to five.
  for (int attempt = 0; attempt < 5 && copy.empty(); ++attempt) {
    // The child runs the backup and leaves through _exit, which skips destructors and exit
    // handlers. An ordinary return would carry on with the test in a second process and tear down
    // the fixture that the parent still uses.
    const pid_t child = ::fork();
    if (child == 0) {
      (void)run("backup_database", Json{{"destPath", dest}, {"passphrase", "it's a secret 1"}});
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Killed once the copy has bytes in it, or left to finish.
    int status = 0;
    // A limit on the polling, so that a child that hangs fails the test after two minutes instead
    // of blocking the run. It is killed and waited for first, so that no process is left over.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the backup neither copied nor finished";
      }
      const auto found = records();
      // The record's content is the path of the copy. It can be read while still empty, and the
      // copy may not exist yet; file_size then reports an error together with a huge number, so
      // the error code has to be checked besides the size.
      if (found.size() == 1) {
        const std::string named = test_support::read_all(found[0]);
        std::error_code ec;
        if (!named.empty() && fs::file_size(named, ec) > 0 && !ec) {
          ::kill(child, SIGKILL);
          ::waitpid(child, &status, 0);
          copy = named;
          break;
        }
      }
      // WNOHANG only asks. If the child has ended by itself it is collected here, and the loop
      // stops with copy still empty.
      if (::waitpid(child, &status, WNOHANG) == child) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_FALSE(copy.empty()) << "every backup finished before it could be killed";
  // The unfinished copy lies beside the destination, under the destination's name with ".tmp-" and
  // more behind it, so the finished backup there is not written over while the copy is made.
  EXPECT_TRUE(copy.starts_with(dest + ".tmp-")) << copy;
  EXPECT_TRUE(fs::exists(copy));

  app::remove_unfinished_backups();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy + "-journal"));
  EXPECT_TRUE(records().empty());
  std::vector<std::string> left;
  // The folder is listed in full, which shows both that the finished backup survived and that
  // nothing else was left.
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"saved.velmorantbackup"});
}

// A record that names anything but a backup's copy removes nothing.
TEST_F(DesktopCommandsTest, ARecordOfAnotherFileRemovesNothing) {
  const fs::path kept = dir_ / "notes.md";
  write_file(kept, "mine");
  const fs::path records = app::unfinished_backups_folder();
  fs::create_directories(records);
  // Three records that must be turned down: the plain path of the file, the path with ".tmp-" but
  // an ending that is not hexadecimal, and a well-formed ending on a name without a folder. In
  // each round the file stays, while the record itself is still removed, so a bad record is not
  // read again at each start.
  for (const std::string& named :
       {kept.string(), kept.string() + ".tmp-zz0000000000", std::string("notes.md.tmp-0123456789ab")}) {
    write_file(records / "r", named);
    app::remove_unfinished_backups();
    EXPECT_TRUE(fs::exists(kept)) << named;
    EXPECT_TRUE(fs::is_empty(records)) << named;
  }
}

// Confirms that clearing empties the index but keeps the watched folder, since the rescan that
// follows needs it, and that the page is told to reload everything.
TEST_F(DesktopCommandsTest, ClearDatabaseConfirmedWipesTheIndexAndTellsThePage) {
  init_db_with_vault_root();
  exec("INSERT INTO embeddings (chunk_id, content, source_file) VALUES ('c1', 'gone', '" + vault_ + "/a.md')");
  app::confirm_dialog_hook.set([](const std::string&, const std::string&) { return true; });
  std::vector<std::pair<std::string, Json>> events;
  std::mutex events_mutex;
  // The sink keeps references to two local variables and may be called from another thread, hence
  // the mutex. Both variables must outlive the last call.
  ctx_.app->set_event_sink([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(events_mutex);
    events.emplace_back(name, payload);
  });
  auto r = run("clear_database");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Database cleared and vault rescan started");
  // Counts the one inserted chunk and not the whole table, because the rescan may already have
  // added rows of its own.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings WHERE chunk_id = 'c1'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM watch_roots"), "1");
  // The rescan the clear starts reports to this sink too: let it end first.
  settle_background_work();
  // Taken only after the wait. Held during it, the lock would block a rescan thread inside the
  // sink, and neither side could go on.
  std::lock_guard lock(events_mutex);
  // The rescan's events are mixed in with the one sought, so it is searched for and not expected
  // at a fixed place. The name is compared first because reading a missing key of a const Json is
  // not allowed.
  auto it = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.first == "vault-data-changed" && e.second["area"] == Json::array({"all"});
  });
  ASSERT_NE(it, events.end());
  std::vector<std::string> keys;
  // This Json type keeps the order in which keys were added, so this pins both the set of keys and
  // their order in the payload.
  for (auto& [k, v] : it->second.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"area", "tool", "summary", "timestamp"}));
}

// The Agents view's commands against a real database, with the UI events and
// the tray title recorded.
class AgentCommandsTest : public DesktopCommandsTest {
 protected:
  // Clears the network variable before a command can read it, so a value set on the developer's
  // machine does not decide the results. The sink and the tray hook both keep a pointer to this
  // object.
  AgentCommandsTest() : lan_env_("VELMORANT_MCP_LAN", std::nullopt) {
    ctx_.app->set_event_sink([this](const std::string& name, const Json& payload) {
      util::MutexLock lock(mutex_);
      events_.push_back(Json{{"event", name}, {"payload", payload}});
    });
    mcp_server::tray_tooltip_hook.set([this](const std::string& title) {
      util::MutexLock lock(mutex_);
      tray_ = title;
    });
  }
  // Background work has to end before the members go away, because the sink it calls writes to
  // events_ under mutex_. Only then is the tray hook, which also points here, taken off.
  ~AgentCommandsTest() override {
    settle_background_work();
    mcp_server::tray_tooltip_hook.reset();
  }
  // Copies the payloads of one event out under the lock, oldest first, so that a test can look at
  // them while later events still arrive.
  std::vector<Json> events(const std::string& name) {
    util::MutexLock lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  std::string tray() {
    util::MutexLock lock(mutex_);
    return tray_;
  }
  test_support::ScopedEnv lan_env_;
  util::Mutex mutex_;
  std::vector<Json> events_ GUARDED_BY(mutex_);
  // Holds the latest title only, so a test sees where the tray ended up and not the steps in
  // between.
  std::string tray_ GUARDED_BY(mutex_);
};

// An app connected where its configuration can carry a header gets a token of
// its own there, so its name is refused to anyone who only claims it; after
// connecting again only the newest token is valid.
TEST_F(AgentCommandsTest, ConnectingAnAppWritesItsOwnTokenIntoItsConfiguration) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  test_support::ScopedEnv home("HOME", (dir_ / "home").string());
  auto connect = [&](const char* id) {
    return run("connect_agent", Json{{"agentId", id},
                                     {"streamableHttpUrl", "http://127.0.0.1:3001/mcp"},
                                     {"sseUrl", "http://127.0.0.1:3001/sse"}});
  };
  // Reads the token back from the configuration file itself, the way the connected app would, and
  // not from the command's answer. "Bearer " has 7 characters; the smaller of 7 and the header's
  // length is used because substr throws when its start lies behind the end of the text.
  auto written_token = [&] {
    auto config = util::parse_json(test_support::read_all(dir_ / "home" / ".cursor" / "mcp.json"));
    EXPECT_TRUE(config.has_value());
    const std::string header = (*config)["mcpServers"]["velmorant-drive"]["headers"].value("Authorization", "");
    EXPECT_TRUE(header.starts_with("Bearer ")) << header;
    return header.substr(std::min<std::size_t>(7, header.size()));
  };
  auto first = connect("cursor");
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string token = written_token();
  EXPECT_EQ(db::verify_agent_token(db_path_, token).value(), std::optional<std::string>("cursor"));
  EXPECT_TRUE(db::agent_has_token(db_path_, "cursor").value());

  ASSERT_TRUE(connect("cursor").has_value());
  // After the second connection the file holds a new token. The old one verifies to nothing, which
  // is a normal answer and not an error, while the new one leads to the same agent.
  const std::string again = written_token();
  EXPECT_NE(again, token);
  EXPECT_EQ(db::verify_agent_token(db_path_, token).value(), std::nullopt);
  EXPECT_EQ(db::verify_agent_token(db_path_, again).value(), std::optional<std::string>("cursor"));

  // OpenClaw's entry has no place for a header: it stays a name-only agent.
  ASSERT_TRUE(connect("openclaw").has_value());
  EXPECT_FALSE(db::agent_has_token(db_path_, "openclaw").value());
}

// Connecting works on files alone: before a database is open the entry is
// written without a token, and no database is made on the way.
TEST_F(AgentCommandsTest, WithoutAnOpenDatabaseTheEntryHasNoTokenAndNoDatabaseAppears) {
  // HOME points into the test's folder, and the other two variables are removed because they could
  // move a configuration out of it. The paths in the table are then all below that home.
  test_support::ScopedEnv home("HOME", (dir_ / "home").string()), xdg("XDG_CONFIG_HOME", std::nullopt),
      codex("CODEX_HOME", std::nullopt);
  const fs::path h = dir_ / "home";
  const struct {
    const char* id;
    fs::path config;
  } cases[] = {
      {"cursor", h / ".cursor/mcp.json"},
      {"claude_desktop", h / ".config/Claude/claude_desktop_config.json"},
      {"antigravity", h / ".gemini/config/mcp_config.json"},
      {"chatgpt", h / ".codex/config.toml"},
  };
  for (const auto& c : cases) {
    auto written = run("connect_agent", Json{{"agentId", c.id},
                                             {"streamableHttpUrl", "http://127.0.0.1:3001/mcp"},
                                             {"sseUrl", "http://127.0.0.1:3001/sse"}});
    ASSERT_TRUE(written.has_value()) << c.id << ": " << written.error();
    EXPECT_EQ(*written, c.config.string());
    const std::string text = test_support::read_all(c.config);
    EXPECT_NE(text.find("velmorant-drive"), std::string::npos) << c.id;
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << c.id << ": " << text;
  }
  // Pins one file to the letter: indented by two spaces, with only the url in the entry, and no
  // line break at the end.
  EXPECT_EQ(test_support::read_all(h / ".cursor/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"velmorant-drive\": {\n      \"url\": \"http://127.0.0.1:3001/mcp\"\n    }\n  }\n}");
  // Opening a SQLite database normally creates the file, so the command has to notice that there
  // is none before it asks for a token.
  EXPECT_FALSE(fs::exists(db_path_));
}

// Files that hold the user's records or a credential are made private, in
// private folders; a file that is already there keeps the mode it has,
// unless a credential is written into it.
TEST_F(AgentCommandsTest, PrivateFilesAreMadePrivateAndExistingOnesKeepTheirMode) {
  // Each case first removes the file or its folder, optionally puts a file with a known mode
  // there, runs the command and reads the modes from the disk.
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  test_support::ScopedEnv home("HOME", (dir_ / "home").string()), xdg("XDG_CONFIG_HOME", std::nullopt),
      codex("CODEX_HOME", std::nullopt);
  const fs::path h = dir_ / "home";
  const fs::path facts = dir_ / "config" / "VelmorantDrivePrivate";
  // Sets the common mask 022 and puts the old one back on leaving, since the mask belongs to the
  // whole process. Under it a plainly created file would get 0644 and a folder 0755, so 0600 and
  // 0700 can only come from the command.
  struct Umask {
    mode_t saved = ::umask(022);
    ~Umask() { ::umask(saved); }
  } usual_umask;
  const Json connect_urls = {{"streamableHttpUrl", "http://127.0.0.1:3001/mcp"},
                             {"sseUrl", "http://127.0.0.1:3001/sse"}};
  auto connect = [&](const char* id) {
    Json args = connect_urls;
    args["agentId"] = id;
    return args;
  };
  const Json backup = {{"destPath", (dir_ / "memory.velmorantbackup").string()}, {"passphrase", "a long passphrase 1"}};
  const Json export_facts = {{"force", true}};
  struct Case {
    std::string what;
    std::string command;
    Json args;
    fs::path file;
    std::optional<mode_t> existing;  // the mode of a file made before the command
    mode_t file_mode;
    std::optional<fs::path> folder;  // a folder the command makes
  };
  // The rows with a mode in the middle start from an existing file. A configuration at 0644 that
  // receives a token is tightened to 0600, while an exported file at 0640 and a backup at 0644
  // keep what they had. The folder is given only where the command has to make it.
  const Case cases[] = {
      {"Cursor's configuration", "connect_agent", connect("cursor"), h / ".cursor/mcp.json", {}, 0600,
       h / ".cursor"},
      {"Codex's configuration", "connect_agent", connect("chatgpt"), h / ".codex/config.toml", {}, 0600,
       h / ".codex"},
      {"Claude Desktop's configuration", "connect_agent", connect("claude_desktop"),
       h / ".config/Claude/claude_desktop_config.json", {}, 0600, h / ".config/Claude"},
      {"an existing configuration the token goes into", "connect_agent", connect("antigravity"),
       h / ".gemini/config/mcp_config.json", 0644, 0600, {}},
      {"facts.md", "facts_file_export", export_facts, facts / "facts.md", {}, 0600, facts},
      {"the export marker", "facts_file_export", export_facts, facts / ".facts.md.exported", {}, 0600, facts},
      {"an existing facts.md", "facts_file_export", export_facts, facts / "facts.md", 0640, 0640, {}},
      {"a backup", "backup_database", backup, dir_ / "memory.velmorantbackup", {}, 0600, {}},
      {"a backup written over an older one", "backup_database", backup, dir_ / "memory.velmorantbackup", 0644, 0644,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the whole folder where the command is to make it, otherwise only the file, so that
    // nothing from an earlier case or from the setup decides the mode.
    fs::remove_all(c.folder.value_or(c.file));
    if (c.existing) {
      fs::create_directories(c.file.parent_path());
      test_support::write_all(c.file, "");
      // The mode is set by chmod after the file is written, because the mask applies to creation
      // and not to chmod.
      ASSERT_EQ(::chmod(c.file.c_str(), *c.existing), 0);
    }
    auto r = run(c.command, c.args);
    ASSERT_TRUE(r.has_value()) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    // Masking with 07777 drops the file type that stat puts in the same field and keeps the
    // permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    if (c.folder) {
      ASSERT_EQ(::stat(c.folder->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

// Follows one agent from the first grant to its removal. Each step builds on the one before, so
// the counts and list positions below hold only in this order.
TEST_F(AgentCommandsTest, GrantTokensRequestsAndRemoval) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  auto granted = run("update_agent_scope", Json{{"agentId", "helper"}, {"profileScope", false},
                                                {"communicationScope", true}, {"fullRwScope", false}});
  ASSERT_TRUE(granted.has_value()) << granted.error();
  EXPECT_EQ((*granted)["communication_scope"], true);
  EXPECT_EQ((*granted)["auto_granted"], true);
  auto token = run("create_agent_token", Json{{"agentId", "helper"}, {"label", nullptr}});
  ASSERT_TRUE(token.has_value());
  ASSERT_EQ(token->get<std::string>().size(), 43u);
  auto tokens = run("list_agent_tokens").value();
  ASSERT_EQ(tokens.size(), 1u);
  // The id shown in the list is the SHA-256 of the token, so a token can be named and revoked
  // without the list giving it away. Its plain text is in the answer of create_agent_token.
  EXPECT_EQ(tokens[0]["token_id"], util::sha256_hex(token->get<std::string>()));
  // Revoking an unknown id answers null, just as a real revocation does, so the answer alone does
  // not tell whether anything changed. A revoked token stays in the list and carries the time in
  // revoked_at.
  EXPECT_EQ(run("revoke_agent_token", Json{{"tokenId", "unknown"}}).value(), nullptr);
  EXPECT_EQ(run("revoke_agent_token", Json{{"tokenId", tokens[0]["token_id"]}}).value(), nullptr);
  EXPECT_FALSE(run("list_agent_tokens").value()[0]["revoked_at"].is_null());
  auto scopes = run("list_agent_scopes");
  ASSERT_TRUE(scopes.has_value()) << scopes.error();
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ(util::dump_json((*scopes)[0]["fact_domains"]), "[]");
  EXPECT_EQ((*scopes)[0]["token_protected"], true);  // revoked tokens still protect the name

  // The two requests go straight into the database, as if the agent had been refused two tools.
  // They have different targets, so they stay two requests and the tray uses the plural.
  ASSERT_TRUE(db::access_requests::record_access_request(db_path_, "helper", "scope", "full_rw", "delete_document"));
  ASSERT_TRUE(db::access_requests::record_access_request(db_path_, "helper", "scope", "profile", "get_profile"));
  auto pending = run("list_access_requests").value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(tray(), "Velmorant Rozor \xE2\x80\x94 2 access requests waiting");
  auto approved = run("approve_access_request", Json{{"id", pending[1]["id"]}});
  ASSERT_TRUE(approved.has_value()) << approved.error();
  EXPECT_EQ((*approved)["status"], "approved");
  // A decision is final: a second approval of the same request is an error and not a silent
  // repeat.
  EXPECT_EQ(run("approve_access_request", Json{{"id", pending[1]["id"]}}).error(),
            "Query execution failed: that request has already been decided");
  EXPECT_EQ(run("deny_access_request", Json{{"id", pending[0]["id"]}}).value(), nullptr);
  auto notices = events("access-request");
  // One notice for the approval and one for the denial. The refused second approval sends none,
  // and after the last decision the count is 0 and the tray shows the bare name again.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(util::dump_json(notices.back()), R"({"pending":0})");
  EXPECT_EQ(tray(), "Velmorant Rozor");

  // Fact domains: a request for any domain is granted with the domain the user picks.
  ASSERT_TRUE(db::access_requests::record_access_request(db_path_, "helper", "fact_domain", "", "get_facts"));
  // The request names no domain, so approving it without one is refused. It stays pending after
  // that, which is why the same id can be approved in the next step.
  const std::string domain_request = run("list_access_requests").value()[0]["id"];
  EXPECT_EQ(run("approve_access_request", Json{{"id", domain_request}}).error(),
            "Query execution failed: choose which fact domain to grant");
  auto domain_granted = run("approve_access_request", Json{{"id", domain_request}, {"domain", "health"}});
  ASSERT_TRUE(domain_granted.has_value()) << domain_granted.error();
  EXPECT_EQ(util::dump_json(run("list_agent_scopes").value()[0]["fact_domains"]), R"(["health"])");
  // The given list replaces the earlier one, and it is stored sorted and without repeats: work,
  // health, work becomes health, work.
  EXPECT_EQ(util::dump_json(run("set_agent_fact_domains",
                                Json{{"agentId", "helper"}, {"domains", Json::array({"work", "health", "work"})}})
                                .value()),
            R"(["health","work"])");
  EXPECT_TRUE(run("set_agent_fact_domains", Json{{"agentId", "helper"}, {"domains", Json::array({"no good!"})}})
                  .error()
                  .starts_with("Query execution failed: 'domain' must be letters, digits"));

  // Removing the agent takes its fact domains and its tokens along, so a later agent of the same
  // name inherits nothing. Removing it again is no error.
  EXPECT_EQ(run("delete_agent_scope", Json{{"agentId", "helper"}}).value(), nullptr);
  EXPECT_TRUE(run("list_agent_scopes").value().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_fact_domains"), "0");
  EXPECT_TRUE(run("list_agent_tokens").value().empty());
  EXPECT_EQ(run("delete_agent_scope", Json{{"agentId", "helper"}}).value(), nullptr);
}

// A tier or fact domain granted from the agent's row answers the requests
// that asked for it: they leave the list, and the tray count follows.
TEST_F(AgentCommandsTest, AGrantOnTheAgentRowSettlesItsRequests) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  const auto scope = [](bool profile, bool communication, bool full_rw) {
    return Json{{"agentId", "helper"}, {"profileScope", profile}, {"communicationScope", communication},
                {"fullRwScope", full_rw}};
  };
  // The cases share one database and run in order, so each list shows what is left after all the
  // grants so far. Of four requests the communication tier settles one, a grant to another agent
  // none, the health domain one, and full read/write the profile request. The request without a
  // domain is left, as no grant here was for it.
  struct Case {
    std::string what;
    std::string command;
    Json args;
    std::vector<std::string> left;  // the targets still pending, in order
  } cases[] = {
      {"the communication tier", "update_agent_scope", scope(false, true, false), {"", "health", "profile"}},
      {"another agent's grant", "set_agent_fact_domains", Json{{"agentId", "other"}, {"domains", {"health"}}},
       {"", "health", "profile"}},
      {"one fact domain", "set_agent_fact_domains", Json{{"agentId", "helper"}, {"domains", {"health"}}},
       {"", "profile"}},
      {"full read/write, which stands for every tier", "update_agent_scope", scope(false, false, true), {""}},
  };
  for (const auto& [kind, target] : std::vector<std::pair<std::string, std::string>>{
           {"scope", "profile"}, {"scope", "communication"}, {"fact_domain", ""}, {"fact_domain", "health"}}) {
    ASSERT_TRUE(db::access_requests::record_access_request(db_path_, "helper", kind, target, "tool"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ok(c.command, c.args);
    std::vector<std::string> left;
    // A request for no particular domain may have a target that is not text; it is noted as an
    // empty string so that it can be compared. Sorting then makes the check independent of the
    // order in which the command lists requests.
    for (const auto& request : ok("list_access_requests"))
      left.push_back(request["target"].is_string() ? request["target"].get<std::string>() : "");
    std::ranges::sort(left);
    EXPECT_EQ(left, c.left);
  }
  EXPECT_EQ(tray(), "Velmorant Rozor \xE2\x80\x94 1 access request waiting");
}

// Posts as the user and checks that the stored message, the answer and the event for the page are
// one and the same. The markup in the body has to come back unchanged.
TEST_F(AgentCommandsTest, TheUserChats) {
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  const std::string body = "<img src=x onerror=alert(1)>";
  auto posted = run("post_chat_message_as_human", Json{{"body", body}});
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ((*posted)["agent_id"], "human");
  EXPECT_EQ((*posted)["body"], body);
  ASSERT_EQ(events("agent-chat-message").size(), 1u);
  EXPECT_EQ(events("agent-chat-message")[0], *posted);

  // The message answered to does not exist, so nothing is posted, and the event count further down
  // stays at one.
  auto bad = run("post_chat_message_as_human", Json{{"body", "x"}, {"replyTo", "nope"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().ends_with("from a previous post_message/read_messages/whats_new response, not a shortened, "
                                    "truncated, or made-up value."))
      << bad.error();
  EXPECT_EQ(events("agent-chat-message").size(), 1u);

  // The largest 64-bit limit must work like "all" and not overflow on the way to the query. A
  // limit of 0 gives an empty list even with an unknown message in before, and -1 already fails
  // while the arguments are read.
  auto all = run("list_chat_messages", Json{{"limit", std::numeric_limits<std::uint64_t>::max()}});
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], *posted);
  EXPECT_TRUE(run("list_chat_messages", Json{{"limit", 0}, {"before", "unknown"}}).value().empty());
  EXPECT_FALSE(run("list_chat_messages", Json{{"limit", -1}}).has_value());
  const std::string id = (*posted)["id"];
  // A message nobody has read still gets its key, with an empty array, so the page can tell it
  // from one it did not ask about.
  EXPECT_EQ(util::dump_json(run("get_chat_receipts", Json{{"messageIds", Json::array({id})}}).value()),
            "{\"" + id + "\":[]}");
}

// The network switch lives in two places, the saved configuration and a flag for the running
// server. Without a saved configuration there is nowhere to keep the choice, so the command
// refuses.
TEST_F(AgentCommandsTest, NetworkAccessNeedsASavedConfiguration) {
  const std::string missing = "Finish setting up your vault first; there is no saved configuration to update yet.";
  EXPECT_EQ(run("set_mcp_lan_access", Json{{"enabled", true}}).error(), missing);
  platform::save_last_config(db_path_, vault_, 3001);
  for (bool enabled : {true, false}) {
    ASSERT_EQ(run("set_mcp_lan_access", Json{{"enabled", enabled}}).value(), nullptr);
    EXPECT_EQ(platform::load_last_config()->mcp_lan_access, enabled);
    EXPECT_EQ(mcp_server::NETWORK_ACCESS_ALLOWED.load(), enabled);
  }
  // Two log entries for the two changes; the refused call at the start has left none.
  auto logs = events("mcp-agent-log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["tool"], "connector_network_access");
  EXPECT_EQ(logs[0]["message"],
            "Network access turned on: other devices can use the connector with the pairing code");
  EXPECT_EQ(logs[1]["agent"], "you");
  EXPECT_EQ(logs[1]["message"],
            "Network access turned off: only this computer can use the connector; other devices are told how to ask "
            "for access");
  {
    // Set to 0, this variable wins over the switch for the running server, but the user's choice
    // is still saved and counts again once the variable is gone.
    test_support::ScopedEnv forced_off("VELMORANT_MCP_LAN", "0");
    ASSERT_EQ(run("set_mcp_lan_access", Json{{"enabled", true}}).value(), nullptr);
    EXPECT_EQ(platform::load_last_config()->mcp_lan_access, true);
    EXPECT_FALSE(mcp_server::NETWORK_ACCESS_ALLOWED.load());
  }
  EXPECT_EQ(run("get_mcp_tools_list").value().size(), 55u);
  auto setup = run("get_mcp_setup_info").value();
  EXPECT_EQ(setup["port"], 3001);
  EXPECT_EQ(setup["localhost_base"], "http://127.0.0.1:3001");
  // The running flag was left off by the block above, so this answer follows the saved choice.
  EXPECT_EQ(setup["lan_access"], true);
}

}  // namespace

namespace {

// Where the program writes follows the watched folders at once: after the
// folder it wrote in is removed, or another folder is chosen to sync, an
// agent's document, a task note and the saved configuration land in the new
// folder before any restart.
TEST_F(DesktopCommandsTest, WritesFollowAFolderChangeAtOnce) {
  // Two ways in which the folder to write in moves from the vault to the other one. arg_folder is
  // the folder handed to the command: the vault when it is removed, the other when it is chosen.
  struct Case {
    std::string change;
    std::string arg_folder;  // "vault" or "other"
  } cases[] = {{"remove_watch_root", "vault"}, {"set_device_sync_root", "other"}};
  ASSERT_TRUE(db::init_database(db_path_).has_value());
  test_support::ScopedEnv temp_env("TMPDIR", dir_.path().string());  // the connector's trace log
  platform::save_last_config(db_path_, vault_, 3001);
  const std::string other = (dir_ / "other").string();
  fs::create_directories(other);
  ASSERT_TRUE(db::add_watch_root(db_path_, other).has_value());
  mcp_server::McpServerState state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(db::add_watch_root(db_path_, vault_).has_value());  // back after the removal
    ctx_.state->set_watch_path(vault_);
    const Json earlier = ok("create_task", {{"input", {{"title", "Written before " + c.change}}}});
    // An outcome's file name is made from its type and date, and the date is the same in both
    // rounds. Without a second type the file of the first round would satisfy the check in the
    // second.
    const std::string outcome_type = c.change == "remove_watch_root" ? "milestone" : "deliverable";
    ASSERT_TRUE(db::tasks::record_outcome(db_path_, earlier["id"].get<std::string>(), outcome_type, "Done",
                                          std::nullopt, "2026-03-01", std::nullopt, std::nullopt));
    // Takes away the task notes written so far, so that a tasks folder found in the vault at the
    // end must have been made after the change.
    fs::remove_all(fs::path(vault_) / "tasks");
    const std::string folder = c.arg_folder == "vault" ? vault_ : other;
    ok(c.change, Json{{"rootId", folder}});
    // The notes of the tasks made before the change are there too.
    EXPECT_TRUE(fs::exists(fs::path(other) / "tasks" /
                           mirrors::task_file_name(earlier["title"].get<std::string>(), earlier["id"].get<std::string>())));
    EXPECT_TRUE(fs::exists(fs::path(other) / "outcomes" / mirrors::outcome_file_name(outcome_type, "2026-03-01")));
    EXPECT_EQ(ok("get_active_watch_path"), other);
    EXPECT_EQ(platform::load_last_config()->watch_path, other);

    const std::string name = "letter-" + c.change + ".md";
    // Calls the agent's tool directly with a server state of its own, which shows that the new
    // folder also reaches writers outside the desktop commands. The name contains the change, so
    // the rounds do not share a file.
    auto written = mcp_server::handle_create_document(state, "agent", "127.0.0.1",
                                                      Json{{"filename", name}, {"content", "Dear team"}});
    EXPECT_TRUE(fs::exists(fs::path(other) / name)) << written.text;
    EXPECT_FALSE(fs::exists(fs::path(vault_) / name));
    const Json task = ok("create_task", {{"input", {{"title", "Follow up " + c.change}}}});
    // Eight characters of the id, taken after its first five, are expected in the note's file
    // name. That finds the note without spelling out how the title becomes part of the name.
    const std::string stem = task["id"].get<std::string>().substr(5, 8);
    bool in_other = false;
    for (const auto& entry : fs::directory_iterator(fs::path(other) / "tasks"))
      in_other = in_other || entry.path().filename().string().find(stem) != std::string::npos;
    EXPECT_TRUE(in_other);
    EXPECT_FALSE(fs::exists(fs::path(vault_) / "tasks"));
  }
}

}  // namespace

namespace {

// With no program to open a file or folder with, the answer says where it is
// instead of an exit status the user cannot act on.
TEST_F(DesktopCommandsTest, NothingToOpenWithSaysWhereTheTargetIs) {
  init_db_with_vault_root();
  app::default_opener_hook.reset();  // the real xdg-open road
  const fs::path bin = dir_ / "bin";
  write_file(bin / "xdg-open", "#!/bin/sh\nread status < \"$0.status\"\nexit \"$status\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  struct Case {
    std::string on_path;
    std::string error;
  } cases[] = {
      {bin.string(), "Could not open vault folder: nothing on this computer is set up to open it. It is at " + vault_},
      {(dir_ / "empty").string(), "Could not open vault folder: nothing on this computer is set up to open it. It is at " + vault_},
  };
  // With status 3 xdg-open says that a program it needs is missing. For the user that is the same
  // as having no xdg-open at all, the second case with its empty search path, so both get the same
  // words.
  write_file(bin / "xdg-open.status", "3");
  for (const auto& c : cases) {
    test_support::ScopedEnv path("PATH", c.on_path);
    EXPECT_EQ(error("open_vault_folder"), c.error) << c.on_path;
  }
  // Another status means that something was there and failed, so the number is passed on, still
  // followed by the place where the folder can be found by hand.
  write_file(bin / "xdg-open.status", "4");
  test_support::ScopedEnv path("PATH", bin.string());
  EXPECT_EQ(error("open_vault_folder"), "Could not open vault folder: xdg-open exited with status 4. It is at " + vault_);
}

}  // namespace
