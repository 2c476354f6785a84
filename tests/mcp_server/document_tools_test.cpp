// The document tools through the real connector over a real vault and
// encrypted database: writing, replacing, appending, re-indexing, deleting,
// refusing unsafe names, and concurrent appends to one file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "connector_fixture.hpp"
#include "db/files/watch_roots.hpp"
#include "ingestion/formats/spreadsheet_extract.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "platform/app_handle.hpp"
#include "util/paths.hpp"

namespace {

using util::Json;
namespace fs = std::filesystem;

// Tool calls go in through call() and come back through body(). The effects are then checked in
// three places: files under dir_, rows in the embeddings table, and events recorded by the base
// fixture.
class DocumentTools : public mcp_test::ConnectorTest {
 protected:
  // The base SetUp has to run first, because the steps after it use db_path_ and dir_. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    ConnectorTest::SetUp();
    // This name is the same string that call() sends as User-Agent, so the two must be changed
    // together.
    ASSERT_TRUE(db::upsert_access_scope(db_path_, "writer", false, true, true).has_value());
    ASSERT_TRUE(db::add_watch_root(db_path_, dir_.path().string()).has_value());
  }
  // Sends one JSON-RPC tools/call request and returns the whole reply. The id is the same for
  // every request, including those sent from several threads at once, so replies can't be told
  // apart by it.
  Json call(const std::string& tool, const Json& arguments) {
    const Json body = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    return rpc_json(body.dump(), {{"User-Agent", "writer"}});
  }
  // Gives the structured part of a successful reply, or the whole reply when there is no result. A
  // failed comparison then prints the JSON-RPC error itself rather than an empty value.
  static Json body(const Json& reply) {
    return reply.contains("result") ? reply["result"]["structuredContent"] : Json(reply);
  }
  // Expected paths are built by adding "/" and a name to this normalized spelling, and they are
  // compared as text with what the tools answer and what source_file holds.
  std::string vault() const { return util::normalize_path(dir_.path().string()); }
  // Binary mode keeps every byte, which the checks on "\r" and on exact line ends need. A file
  // that can't be opened reads as an empty string, so a test of absence must use fs::exists
  // instead.
  std::string read(const std::string& name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The path goes into the SQL text as it is, so it must not contain a single quote, and it must
  // equal the stored source_file exactly.
  std::int64_t chunks_of(const std::string& path) {
    return std::stoll(scalar("SELECT COUNT(*) FROM embeddings WHERE source_file = '" + path + "'"));
  }
  // Collects one payload field from each agent log event, so back() stands for the latest call.
  // back() needs at least one logged call; a test that expects no activity asks empty() instead.
  std::vector<std::string> logged(const std::string& field) {
    std::vector<std::string> out;
    for (const auto& e : events("mcp-agent-log")) out.push_back(e.payload[field]);
    return out;
  }
  // Every path under the test folder, except the trace log the connector keeps there.
  std::set<std::string> tree() {
    std::set<std::string> out;
    // The iterator lists a directory symlink as an entry but does not go into it, so files behind
    // a link that leaves the folder are not part of the set. Only paths are collected, not
    // contents.
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename().string().find("velmorant_mcp_debug") == std::string::npos)
        out.insert(it->path().string());
    return out;
  }
};

// The steps build on each other: each one starts from the file and index state that the step
// before it left, so they can't be reordered or removed singly.
TEST_F(DocumentTools, CreateReplaceAppendReindexAndDeleteADocument) {
  const std::string path = vault() + "/notes/plan.md";
  Json created = call("create_document", {{"filename", "notes/plan.md"}, {"content", "# Plan\n\nShip the tools."}});
  // The size is 23 bytes: 6 for "# Plan", 2 for the line breaks and 15 for "Ship the tools.". The
  // whole object is compared, so an added or missing field fails too.
  Json expected = {{"status", "success"},
                   {"path", path},
                   {"filename", "notes/plan.md"},
                   {"size_bytes", 23},
                   {"note", "Document written and indexed synchronously"},
                   {"chunks_indexed", 1}};
  ASSERT_EQ(body(created), expected) << created.dump();
  EXPECT_FALSE(created["result"].contains("isError"));
  EXPECT_EQ(read("notes/plan.md"), "# Plan\n\nShip the tools.");
  EXPECT_EQ(chunks_of(path), 1);
  EXPECT_EQ(logged("response").back(), "Success: notes/plan.md written, 1 chunks indexed");
  EXPECT_EQ(logged("arguments").back(), "filename='notes/plan.md', size=23 bytes, overwrite=false");
  EXPECT_EQ(events("vault-data-changed").back().payload["summary"], "Agent created document 'notes/plan.md'");

  // A second create is refused and leaves the file as it was; "true" as text is no overwrite.
  Json refused = call("create_document", {{"filename", "notes/plan.md"}, {"content", "x"}, {"overwrite", "true"}});
  EXPECT_EQ(refused["error"], Json({{"code", -32000},
                                    {"message", "Failed to create document: Document extraction failed for "
                                                "notes/plan.md: File already exists: notes/plan.md. Pass overwrite: "
                                                "true to replace it, or use update_document."}}));
  EXPECT_EQ(read("notes/plan.md"), "# Plan\n\nShip the tools.");

  Json replaced = call("create_document", {{"filename", "notes/plan.md"}, {"content", "v2"}, {"overwrite", true}});
  // The end of the backup's name is not fixed, so the test checks only its beginning and then
  // opens the file through the path the tool returned.
  const std::string backup = body(replaced)["backup_path"];
  EXPECT_TRUE(backup.starts_with(path + ".before-overwrite-")) << backup;
  EXPECT_EQ(body(replaced)["note"], "Document written and indexed synchronously");
  std::ifstream kept(backup);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "# Plan\n\nShip the tools.");

  // A backslash in the name works as a separator: the reply carries the same path as the name
  // written with a slash.
  Json updated = call("update_document", {{"filename", "notes\\plan.md"}, {"content", "a"}});
  EXPECT_EQ(body(updated)["note"], "Document updated and re-indexed synchronously");
  EXPECT_EQ(body(updated)["path"], path);

  Json appended = call("append_document", {{"filename", "notes/plan.md"}, {"content", "b"}});
  // The file held "a", and the default separator is a blank line, so "a" + "\n\n" + "b" makes 4
  // bytes. The appended_bytes field counts the content alone, without the separator.
  EXPECT_EQ(body(appended)["size_bytes"], 4);
  EXPECT_EQ(body(appended)["appended_bytes"], 1);
  // Unlike create and update, an append answers that indexing is left to the watcher, so this test
  // does not check the index until the explicit re-index further down.
  EXPECT_EQ(body(appended)["note"], "File will be re-indexed automatically by vault watcher");
  // An empty separator is taken as given and does not fall back to the default, so "c" lands
  // directly after "b".
  call("append_document", {{"filename", "notes/plan.md"}, {"content", "c"}, {"separator", ""}});
  EXPECT_EQ(read("notes/plan.md"), "a\n\nbc");

  Json missing = call("update_document", {{"filename", "notes/none.md"}, {"content", "x"}});
  EXPECT_EQ(missing["error"]["message"], "Failed to update document: Document extraction failed for notes/none.md: "
                                         "File not found: notes/none.md. Use create_document to create new files.");
  EXPECT_FALSE(fs::exists(dir_.path() / "notes/none.md"));

  // With every row gone, the name has to be resolved without help from the embeddings table, and
  // the single chunk counted afterwards can only come from the re-index.
  exec("DELETE FROM embeddings");
  Json reindexed = call("reindex_file", {{"filename", "notes/plan.md"}});
  EXPECT_EQ(body(reindexed), Json({{"status", "success"}, {"file_path", path}, {"chunks_indexed", 1}}));
  EXPECT_EQ(reindexed["result"]["content"][0]["text"], "Re-indexed '" + path + "' successfully (1 chunks).");
  EXPECT_EQ(chunks_of(path), 1);
  // A name that can't be resolved comes back as a normal result with an explaining text, not as a
  // JSON-RPC error.
  EXPECT_TRUE(call("reindex_file", {{"filename", "nowhere.md"}})["result"]["content"][0]["text"].get<std::string>()
                  .starts_with("Could not resolve file 'nowhere.md': Query execution failed: No indexed file matching"));

  // As with overwrite, only the boolean counts: the text "true" clears the index but leaves the
  // file on disk.
  Json kept_on_disk = call("delete_document", {{"filename", "notes/plan.md"}, {"remove_from_disk", "true"}});
  EXPECT_EQ(kept_on_disk["result"]["content"][0]["text"],
            "Deleted '" + path + "' from index. Index cleared; file left on disk.");
  EXPECT_EQ(chunks_of(path), 0);
  EXPECT_TRUE(fs::exists(path));
  // The index rows are already gone at this point, so this also shows that a file still on disk
  // can be deleted by name without them.
  Json removed = call("delete_document", {{"filename", "notes/plan.md"}, {"remove_from_disk", true}});
  EXPECT_EQ(body(removed), Json({{"status", "deleted"}, {"file_path", path}, {"removed_from_disk", true}}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(logged("response").back(), "Success: removed index for '" + path + "' (disk=true)");
}

TEST_F(DocumentTools, MissingArgumentsAreJsonRpcErrorsWithoutActivity) {
  // The cases are an absent content, an empty filename, a filename of the wrong type and an empty
  // content. All four must give the same message, so a caller can't tell absent from empty.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"create_document", {{"filename", "a.md"}}},
      {"create_document", {{"filename", ""}, {"content", "x"}}},
      {"update_document", {{"filename", 42}, {"content", "x"}}},
      {"append_document", {{"filename", "a.md"}, {"content", ""}}},
  };
  for (const auto& [tool, args] : cases) {
    EXPECT_EQ(call(tool, args)["error"],
              Json({{"code", -32602}, {"message", "Missing 'filename' or 'content' parameter"}}))
        << tool << " " << args.dump();
  }
  EXPECT_EQ(call("delete_document", Json::object())["error"]["message"], "Missing 'filename' parameter");
  EXPECT_EQ(call("reindex_file", {{"filename", 42}})["error"]["message"], "Missing 'filename' parameter");
  // No call in this test got past the parameter check, so the log must still be empty: arguments
  // are checked before any activity is recorded.
  EXPECT_TRUE(logged("tool").empty());
}

TEST_F(DocumentTools, UnsafeNamesAreRefusedAndNothingChangesOnDisk) {
  // The folder lies beside the vault and not in it, so that a link to it really leaves the vault.
  // Nothing in tree() covers it, and the test removes it itself at the end.
  const fs::path outside = dir_.path().parent_path() / (dir_.path().filename().string() + "-outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir_.path() / "linked");
  std::ofstream(outside / "held.md") << "outside";
  fs::create_symlink(outside / "held.md", dir_.path() / "held.md");
  // Taken after the links are made, so that they belong to the expected state. Any folder, file or
  // backup a refused call left behind would show up as a difference.
  const auto before = tree();

  const std::string prefix = "Failed to create document: Document extraction failed for ";
  // The order of the name checks shows in the reasons. "../x.md" already fails on its leading dot,
  // "a/../../x.md" on the text "../", and "a/.." has no slash after the dots, so only the
  // component check catches it. The explicit length 6 keeps the zero byte and what follows it in
  // the string. The long name is 4093 + 3 = 4096 characters. "linked/new/deeper" does not exist
  // yet and must still be recognized as outside.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x.md", "Filename cannot start with '.' (hidden files not allowed)"},
      {"a/../../x.md", "Path traversal not allowed (contains '../' or '..\\')"},
      {"a/..", "Path traversal not allowed (path contains a '..' component)"},
      {"/etc/x.md", "Absolute paths not allowed (must be relative)"},
      {"C:/x.md", "Absolute paths with drive letters not allowed"},
      {std::string("a\0b.md", 6),
       std::string("Invalid character '") + '\0' + "' in filename (only alphanumeric, -, _, /, \\, ., space allowed)"},
      {"linked/x.md", "Path traversal not allowed (path leaves the vault)"},
      {"linked/new/deeper/x.md", "Path traversal not allowed (path leaves the vault)"},
      {std::string(4093, 'a') + ".md", "Filename too long (4096 chars, max 255)"},
  };
  for (const auto& [name, reason] : cases) {
    // With overwrite set, a refusal can't come from the "already exists" check; it has to come
    // from the name.
    Json reply = call("create_document", {{"filename", name}, {"content", "x"}, {"overwrite", true}});
    EXPECT_EQ(reply["error"]["message"], prefix + name + ": " + reason) << name.substr(0, 40);
  }
  // A link that points out of the vault is not followed by a replacing write either.
  for (const char* tool : {"update_document", "append_document"}) {
    EXPECT_EQ(call(tool, {{"filename", "held.md"}, {"content", "x"}})["error"]["code"], -32000) << tool;
  }
  // The database is inside this vault: never a target.
  Json deleted = call("delete_document", {{"filename", "memory.db"}, {"remove_from_disk", true}});
  // A refused delete is reported as a tool result with isError set, while the refused writes above
  // are JSON-RPC errors.
  EXPECT_EQ(deleted["result"]["isError"], true);
  for (const char* side : {"keys/db.key", "memory.db"}) {
    EXPECT_EQ(call("delete_document", {{"filename", side}, {"remove_from_disk", true}})["result"]["isError"], true);
  }
  EXPECT_EQ(tree(), before);
  // The set comparison sees only paths within the vault, so the content of the linked file outside
  // has to be read separately.
  std::ifstream held(outside / "held.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "outside");
  fs::remove_all(outside);
}

TEST_F(DocumentTools, ConcurrentAppendsAllLand) {
  // The appends need an existing file, so the test stops here if the file could not be created.
  ASSERT_EQ(body(call("create_document", {{"filename", "log.md"}, {"content", "start"}}))["status"], "success");
  std::vector<std::thread> agents;
  for (int i = 0; i < 16; ++i)
    agents.emplace_back([this, i] {
      // The loop variable is captured by value, which gives each thread its own number while the
      // loop goes on.
      call("append_document", {{"filename", "log.md"}, {"content", "line-" + std::to_string(i)}, {"separator", "\n"}});
    });
  // All threads have to end before the file is read; otherwise a late append could be missed.
  for (auto& t : agents) t.join();
  std::istringstream lines(read("log.md"));
  // A multiset keeps repeated lines, so an append written twice shows as a count of 2 and a lost
  // one as 0. The total of 17 (the first line plus 16 appends) also rules out blank or merged
  // lines.
  std::multiset<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen.count("start"), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seen.count("line-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(seen.size(), 17u);
}

// A run of the file watcher that read a note (the user's edit) before an
// agent's write tool ran, held between its reading and its store while the
// tool runs: the search, the fetch and the listing that follow the tool's
// answer see the tool's write, and so does everything after the watcher's
// run ends (it stores nothing of what it read). The watcher's own event of
// the tool's write then costs a look-up, not a re-index. No sleeps: the
// watcher's run is held at a moment of its own.
TEST_F(DocumentTools, WhatAWriteToolAnsweredIsWhatTheNextSearchSeesWhateverTheWatcherReadBefore) {
  // One way of changing the note while the watcher is held. An empty list of found words also
  // means that the note must be neither fetched nor listed afterwards.
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> tool;
    std::vector<std::string> found;  // words a search finds in the note afterwards
  };
  const std::vector<Case> cases = {
      {"update",
       [&](const std::string& f) {
         call("update_document", {{"filename", f}, {"content", "twoword replaces all"}});
       },
       {"twoword"}},
      {"append",
       [&](const std::string& f) {
         // The append case expects "oneword" as well, because the tool adds to the file on disk,
         // which holds the user's edit, and not to the "zeroword" text that was indexed before.
         call("append_document", {{"filename", f}, {"content", "threeword"}});
       },
       {"oneword", "threeword"}},
      {"overwrite",
       [&](const std::string& f) {
         call("create_document", {{"filename", f}, {"content", "fourword anew"}, {"overwrite", true}});
       },
       {"fourword"}},
      {"delete",
       [&](const std::string& f) {
         call("delete_document", {{"filename", f}, {"remove_from_disk", true}});
       },
       {}},
      {"re-create",
       [&](const std::string& f) {
         call("delete_document", {{"filename", f}, {"remove_from_disk", true}});
         call("create_document", {{"filename", f}, {"content", "fiveword again"}});
       },
       {"fiveword"}},
  };
  // Results are collected in the order of this list and compared as vectors, so the found words of
  // each case must keep the same order.
  const std::vector<std::string> words = {"zeroword", "oneword", "twoword", "threeword", "fourword", "fiveword"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own note, so what one case leaves in the index does not affect the next.
    const std::string file = "races/" + c.name + ".md";
    const std::string path = vault() + "/" + file;
    // What the tools show of the note: the words a search finds in it, and
    // whether a fetch and the listing find it.
    auto shown = [&] {
      std::vector<std::string> found;
      for (const std::string& word : words) {
        // Keyword mode ties a hit to the word itself; a search by meaning could return the note
        // for a word it does not contain.
        const Json hits = body(call("search_memory", {{"query", word}, {"mode", "keyword"}}))["results"];
        for (const Json& hit : hits)
          if (hit["source"] == path) {
            // One hit from this note is enough. Leaving the loop keeps a word from being listed
            // twice when several chunks contain it.
            found.push_back(word);
            break;
          }
      }
      // The default of 0 turns an answer without the field, such as an error reply, into "not
      // fetched" instead of an exception.
      const bool fetched = body(call("fetch_document", {{"filename", file}})).value("total_chunks", 0) > 0;
      // The listing is narrowed by the case name alone and its paths are not compared, so no case
      // name may occur in the path of another case's note.
      const bool listed = body(call("list_ingested_files", {{"query", c.name}})).value("count", 0) > 0;
      return std::make_tuple(found, fetched, listed);
    };
    const auto expected = std::make_tuple(c.found, !c.found.empty(), !c.found.empty());

    // The first version is indexed with a word that no case expects later, so index rows left over
    // from it are noticed.
    ASSERT_EQ(body(call("create_document", {{"filename", file}, {"content", "zeroword first"}}))["status"], "success");
    // The user's edit, which the watcher reads and holds.
    test_support::write_all(dir_.path() / file, "oneword from the user's editor");
    // Two signals in opposite directions: read tells the test that the watcher holds the old text,
    // and go lets the watcher carry on. Within this loop, read hides the fixture's method of that
    // name.
    std::promise<void> read, go;
    // A shared_future can be copied, so the event sink can keep its own copy and wait on it.
    auto go_on = go.get_future().share();
    auto watcher_app = std::make_shared<platform::AppHandle>();
    // Blocking in the sink is what holds the watcher: when chunking is announced, the text has
    // been extracted but not yet stored. Events for other paths, without a text message or from
    // other stages pass straight through.
    watcher_app->set_event_sink([&, go_on](const std::string&, const Json& payload) {
      if (payload.value("file_path", "") != path) return;
      if (!payload["progress_message"].is_string()) return;
      if (!payload["progress_message"].get<std::string>().starts_with("Chunking extracted text")) return;
      // A promise can be set only once, so this stage may be announced for the note only once per
      // case. The second watcher call below uses the same sink and must not reach this point
      // again.
      read.set_value();
      // The time limit turns a missing signal into a failed check instead of a test that never
      // ends.
      EXPECT_EQ(go_on.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    });
    std::thread watcher([&] { ingestion::handle_path_change(path, db_path_, watcher_app); });
    // The tool must not start before the watcher has read the user's edit; otherwise the race
    // would not take place.
    ASSERT_EQ(read.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // The watcher is still held here, so a tool that waited for the watcher's run to finish would
    // stall until the sink's time limit and fail the test.
    c.tool(file);
    EXPECT_EQ(shown(), expected) << "right after the tool answered";
    go.set_value();
    // The thread refers to variables of this loop pass, so it has to end before they do. Joining
    // also makes sure that the next check sees the state after the complete run.
    watcher.join();
    EXPECT_EQ(shown(), expected) << "after the watcher's run";

    // The watcher's event of the tool's own write.
    ::testing::internal::CaptureStdout();
    // The check relies on the line the watcher prints when it takes up a changed file: if that
    // line is missing from the captured output, the file was not indexed again. Rewording that
    // message would leave this check without effect.
    ingestion::handle_path_change(path, db_path_, watcher_app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Ingesting or updating changed file"), std::string::npos) << out;
    EXPECT_EQ(shown(), expected) << "after the watcher's event of the tool's write";
  }
}

TEST_F(DocumentTools, ReadingToolsPageWindowAndOutlineStoredChunks) {
  // These rows go straight into the database and the test creates no file for them, so the answers
  // have to come from the stored chunks.
  const std::string doc = "/v/notes/my_notes.md";
  for (int i = 0; i < 5; ++i)
    exec("INSERT INTO embeddings (chunk_id, content, source_file, created_at) VALUES ('c" + std::to_string(i) +
         "', 'part " + std::to_string(i) + " text', '" + doc + "', '2026-01-0" + std::to_string(i + 1) + "')");
  // This name differs only where the other has "_". If the fetch treated "_" as a wildcard, this
  // chunk would be counted too and the total would be 6 instead of 5.
  add_chunk("other", "/v/notes/my-notes.md", "other file");

  // The offset counts from 0 and the text counts from 1, so offset 1 with limit 2 shows chunks 2
  // and 3, which have the ids c1 and c2.
  Json page = call("fetch_document", {{"filename", "my_notes.md"}, {"limit", 2}, {"offset", 1}});
  EXPECT_EQ(page["result"]["content"][0]["text"],
            "Document 'my_notes.md' \u2014 showing chunks 2\u20133 of 5\n\n[Chunk 2 of 5] ID: c1\nSource: " + doc +
                "\nCreated: 2026-01-02\nContent:\n\"part 1 text\"\n\n[Chunk 3 of 5] ID: c2\nSource: " + doc +
                "\nCreated: 2026-01-03\nContent:\n\"part 2 text\"");
  const Json p = body(page);
  EXPECT_EQ(p["total_chunks"], 5);
  EXPECT_EQ(p["provenance"], "source");
  EXPECT_EQ(p["chunks"].size(), 2u);
  EXPECT_EQ(logged("arguments").back(), "filename='my_notes.md', limit=2, offset=1, around_chunk=None");

  // A window found from the chunk id alone; the agent's paging gives way to it.
  Json window = call("fetch_document", {{"around_chunk", " c1 "}, {"before", 5}, {"after", 2}, {"offset", 3}});
  const Json w = body(window);
  EXPECT_EQ(w["filename"], doc);
  EXPECT_EQ(w["offset"], 0);
  EXPECT_EQ(w["limit"], 4);
  EXPECT_EQ(w["target_index"], 1);
  EXPECT_NE(window["result"]["content"][0]["text"].get<std::string>().find("[Chunk 2 of 5] <== requested chunk ID: c1"),
            std::string::npos);
  EXPECT_EQ(logged("arguments").back(), "filename='" + doc + "', limit=4, offset=0, around_chunk=Some(\"c1\")");
  EXPECT_EQ(call("fetch_document", {{"around_chunk", "nope"}})["error"]["message"],
            "Unknown 'around_chunk': no indexed chunk has that chunk_id (pass 'filename' too, or use a chunk_id from a "
            "search result)");
  // "%" and "_" in a name are plain characters, not wildcards.
  EXPECT_EQ(body(call("fetch_document", {{"filename", "%"}}))["total_chunks"], 0);

  // At 121 characters the text is one over the summary's length, so the outline must cut it to 120
  // and add "...".
  exec("UPDATE embeddings SET content = '" + std::string(121, 'x') + "' WHERE chunk_id = 'c0'");
  // Out-of-range paging is corrected, not refused: a limit of 0 becomes 1, and an offset of 2^64 -
  // 1 is lowered to the largest signed 64-bit value.
  Json outline = call("summarize_document", {{"filename", "my_notes.md"}, {"limit", 0}, {"offset", 18446744073709551615ull}});
  EXPECT_EQ(body(outline)["offset"], 9223372036854775807ll);
  EXPECT_EQ(body(outline)["limit"], 1);
  outline = call("summarize_document", {{"filename", "my_notes.md"}, {"limit", 2}});
  EXPECT_EQ(body(outline)["outline"][0]["summary"], std::string(120, 'x') + "...");
  // The words are counted over the two chunks asked for: the long run of "x" is 1 word and "part 1
  // text" has 3. All five chunks would give 13.
  EXPECT_EQ(body(outline)["total_words"], 4);

  // "_" in the query is the search's one-character wildcard.
  Json listed = call("list_ingested_files", {{"query", "my_notes"}});
  EXPECT_EQ(body(listed)["count"], 2);
  Json paged = call("list_ingested_files", {{"limit", 1}});
  EXPECT_EQ(body(paged)["total"], 2);
  EXPECT_EQ(body(paged)["next_offset"], 1);
  EXPECT_NE(paged["result"]["content"][0]["text"].get<std::string>().find("Showing 1-1 of 2. Pass offset=1 for the next page."),
            std::string::npos);
}

// A call answers one page of the inventory, at most 1,000 files even when no
// limit is asked for; the paging block leads to the rest.
TEST_F(DocumentTools, TheFileInventoryIsAnsweredAPageAtATime) {
  // Makes 1,001 files of one chunk each, one more than a page holds. The numbers are padded to
  // four digits so that sorting by name equals sorting by number, and the equal dates can't decide
  // the order.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) INSERT INTO embeddings "
      "(chunk_id, content, source_file, created_at) SELECT 'c' || i, 'x', '/v/f' || printf('%04d', i) || '.md', "
      "'2025-01-01 00:00:00' FROM n");
  Json first = body(call("list_ingested_files", Json::object()));
  EXPECT_EQ(first["count"], 1000);
  EXPECT_EQ(first["total"], 1001);
  EXPECT_EQ(first["limit"], 1000);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["next_offset"], 1000);
  EXPECT_EQ(first["files"][0]["path"], "/v/f0001.md");
  // Only one file remains after the first 1,000, so the page is short and no longer marked as
  // truncated, whatever the large limit asks for.
  Json rest = body(call("list_ingested_files", {{"offset", 1000}, {"limit", 5000}}));
  EXPECT_EQ(rest["count"], 1);
  EXPECT_EQ(rest["files"][0]["path"], "/v/f1001.md");
  EXPECT_EQ(rest["truncated"], false);
  // Only f1000 and f1001 contain "f100"; f0100 does not. The total counts both matches before
  // paging, and the offset then skips the first of them.
  Json narrowed = body(call("list_ingested_files", {{"query", "f100"}, {"offset", 1}}));
  EXPECT_EQ(narrowed["total"], 2);
  EXPECT_EQ(narrowed["files"][0]["path"], "/v/f1001.md");
}

TEST_F(DocumentTools, DataFilesAreWrittenInTheirFormatAndQueried) {
  // The cells cover what CSV has to quote: a double quote, a comma and a bare carriage return. The
  // amounts also serve the filter query further down, where "n/a" is the value that is not a
  // number.
  const Json rows = Json::array({Json::array({"name", "amount"}), Json::array({"a\"b", "$1,250"}),
                                 Json::array({"x,y", "900"}), Json::array({"bare\rcr", "n/a"})});
  Json csv = call("create_data_file", {{"filename", "data/costs.csv"}, {"format", "CSV"}, {"data", rows}});
  EXPECT_EQ(body(csv), Json({{"status", "success"},
                             {"path", vault() + "/data/costs.csv"},
                             {"format", "CSV"},
                             {"rows", 4},
                             {"columns", 2},
                             {"note", "File will be indexed automatically by vault watcher"}}));
  // Only fields with a comma, a quote or a carriage return are put in quotes, and a quote inside
  // is doubled. The row count of 4 in the reply includes the header row.
  EXPECT_EQ(read("data/costs.csv"), "name,amount\n\"a\"\"b\",\"$1,250\"\n\"x,y\",900\n\"bare\rcr\",n/a\n");
  EXPECT_EQ(events("vault-data-changed").back().payload["summary"], "Agent created CSV file 'data/costs.csv'");

  ASSERT_EQ(body(call("create_data_file", {{"filename", "book.XLSX"}, {"format", "xlsx"}, {"data", rows}}))["status"],
            "success");
  // Reads the workbook back with the extractor from the ingestion code. It takes the first row as
  // headers, so rows[0] is the second row that was written, and its amount is still the original
  // text.
  auto sheets = ingestion::extract_xlsx(dir_.path() / "book.XLSX");
  ASSERT_TRUE(sheets.has_value());
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ((*sheets)[0].sheet_name, "Sheet1");
  EXPECT_EQ((*sheets)[0].headers, (std::vector<std::string>{"name", "amount"}));
  EXPECT_EQ((*sheets)[0].rows[0][1], "$1,250");

  // An empty row is kept as an empty array and not dropped.
  call("create_data_file", {{"filename", "t.json"}, {"format", "json"}, {"data", Json::array({Json::array({"a", "b"}), Json::array()})}});
  EXPECT_EQ(read("t.json"), "[\n  [\n    \"a\",\n    \"b\"\n  ],\n  []\n]");

  // Faults in the arguments give -32602, and failures while creating the file give -32000. The
  // wide row has 16,385 cells, one more than a sheet allows; columns count from 0, so the first
  // cell that fails is column 16384.
  const std::vector<std::pair<Json, Json>> refusals = {
      {{{"filename", "x.csv"}, {"data", rows}}, {{"code", -32602}, {"message", "Missing 'filename' or 'format' parameter"}}},
      {{{"filename", "x.csv"}, {"format", "csv"}, {"data", Json::array({Json::array({"a", 1})})}},
       {{"code", -32602}, {"message", "Invalid data parameter: All values must be strings"}}},
      {{{"filename", "x.csv"}, {"format", "csv"}, {"data", Json::array({Json::array({"a"}), "b"})}},
       {{"code", -32602}, {"message", "Invalid data parameter: Each row must be an array"}}},
      {{{"filename", "x.txt"}, {"format", "csv"}, {"data", rows}},
       {{"code", -32000},
        {"message", "Failed to create data file: Document extraction failed for x.txt: Filename extension must match "
                    "format 'csv' (expected a '.csv' filename)"}}},
      {{{"filename", "data/costs.csv"}, {"format", "csv"}, {"data", Json::array({Json::array({"new"})})}},
       {{"code", -32000},
        {"message", "Failed to create data file: Document extraction failed for data/costs.csv: File already exists: "
                    "data/costs.csv"}}},
      {{{"filename", "wide.xlsx"}, {"format", "xlsx"}, {"data", Json::array({std::vector<std::string>(16385, "c")})}},
       {{"code", -32000},
        {"message", "Failed to create data file: Document extraction failed for wide.xlsx: Failed to write cell at row "
                    "0, col 16384: Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."}}},
  };
  // The printed arguments are cut to 80 characters because the wide row would otherwise fill the
  // output with thousands of cells.
  for (const auto& [args, error] : refusals) EXPECT_EQ(call("create_data_file", args)["error"], error) << args.dump().substr(0, 80);
  // A workbook that fails partway must not leave a file behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "wide.xlsx"));
  EXPECT_EQ(read("data/costs.csv").substr(0, 12), "name,amount\n");

  // Once indexed, the table answers filtered queries.
  ASSERT_EQ(body(call("reindex_file", {{"filename", "data/costs.csv"}}))["status"], "success");
  // The column name matches regardless of case, and amounts are compared as numbers despite the
  // dollar sign and comma: 1250 is at least 1000, 900 is not, and "n/a" does not match. The extra
  // pair of braces makes the filters an array with one object.
  Json rows_reply = call("get_table_rows", {{"filename", "costs.csv"},
                                            {"filters", {{{"column", "AMOUNT"}, {"op", "gte"}, {"value", "$1,000"}}}}});
  EXPECT_EQ(body(rows_reply)["status"], "ok") << rows_reply.dump();
  EXPECT_EQ(body(rows_reply)["total_matching"], 1);
  EXPECT_TRUE(rows_reply["result"]["content"][0]["text"].get<std::string>().starts_with(
      "'costs.csv' sheet 'Sheet1' \u2014 1 of 1 matching rows:"));
  EXPECT_EQ(call("get_table_rows", {{"filename", "nothing.csv"}})["result"]["content"][0]["text"],
            "No ingested file matches 'nothing.csv'.");

  Json status = call("get_index_status", Json::object());
  EXPECT_TRUE(status["result"]["content"][0]["text"].get<std::string>().starts_with("Vault Index Status ("));
  EXPECT_GE(body(status)["indexed_files"], 1);
  Json schema = call("get_vault_schema", Json::object());
  EXPECT_TRUE(schema["result"]["content"][0]["text"].get<std::string>().starts_with("Vault schema ("));
  EXPECT_NE(body(schema)["tables"].dump().find("\"embeddings\""), std::string::npos);
}

TEST_F(DocumentTools, StructuredDataReplacesWithABackupAndIndexes) {
  Json first = call("ingest_structured_data", {{"filename", "state.json"}, {"data", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(body(first)["backup_path"], nullptr) << first.dump();
  // The keys keep the order in which they were sent, "b" before "a".
  EXPECT_EQ(read("state.json"), "{\n  \"b\": 1,\n  \"a\": 2\n}");
  // Any JSON value except null is data here, even a plain number. No overwrite flag is needed: the
  // old file is replaced and kept as a backup.
  Json second = call("ingest_structured_data", {{"filename", "state.json"}, {"data", 5}});
  const std::string backup = body(second)["backup_path"];
  EXPECT_TRUE(second["result"]["content"][0]["text"].get<std::string>().ends_with(
      " The previous version was kept as '" + backup + "'."));
  EXPECT_EQ(read("state.json"), "5");
  // The stored chunks for this path must equal the number just indexed, so chunks of the replaced
  // version can't have stayed behind.
  EXPECT_EQ(chunks_of(vault() + "/state.json"), body(second)["chunks_indexed"].get<std::int64_t>());
  const fs::path outside = dir_.path().parent_path() / (dir_.path().filename().string() + "-out");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir_.path() / "linked");
  for (const char* bad : {"../x.json", "C:/x.json", "/abs.json", "linked/x.json"}) {
    EXPECT_EQ(call("ingest_structured_data", {{"filename", bad}, {"data", 1}})["error"]["message"],
              "Invalid 'filename': it must be a path inside the vault (no absolute paths, drive letters or '..')")
        << bad;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
  EXPECT_EQ(call("ingest_structured_data", {{"filename", "x.json"}, {"data", nullptr}})["error"]["code"], -32602);
}

TEST_F(DocumentTools, ProvenanceDuplicatesAndTheDailyLog) {
  // Two files with the same bytes and the same file name in different folders: the first serves
  // the provenance checks, and the pair serves the duplicate search.
  for (const char* name : {"cv.md", "copies/cv.md"})
    ASSERT_EQ(body(call("create_document", {{"filename", name}, {"content", "Staff engineer at Acme."}}))["status"],
              "success");
  const std::string cv = vault() + "/cv.md";

  // The value has to be spelled exactly, so "Derived" with a capital is refused with the same
  // message as a missing one.
  for (const Json& bad : {Json{{"filename", "cv.md"}, {"provenance", "Derived"}}, Json{{"filename", "cv.md"}}})
    EXPECT_EQ(call("set_document_provenance", bad)["error"]["message"],
              "Need 'filename' and 'provenance' ('source' or 'derived')");
  Json marked = call("set_document_provenance", {{"filename", "cv.md"}, {"provenance", "derived"}});
  // The bare name fits both files by its last part, and it must resolve to the one at the top of
  // the vault, not to the copy.
  EXPECT_EQ(body(marked), Json({{"status", "success"}, {"file_path", cv}, {"provenance", "derived"}}));
  EXPECT_EQ(marked["result"]["content"][0]["text"], "Marked '" + cv + "' as derived.");
  EXPECT_EQ(body(call("fetch_document", {{"filename", cv}}))["provenance"], "derived");
  EXPECT_NE(call("list_ingested_files", {{"query", "/cv.md"}})["result"]["content"][0]["text"].get<std::string>().find(
                "DERIVED (generated \u2014 not evidence)"),
            std::string::npos);
  Json missing = call("set_document_provenance", {{"filename", "nope.md"}, {"provenance", "source"}});
  EXPECT_EQ(missing["result"]["isError"], true);
  EXPECT_EQ(body(missing)["error"], "No indexed file matching 'nope.md' under vault <path>");

  // The budget asked for is above the upper limit; the logged argument shows the lowered value
  // that was used.
  Json dupes = call("find_duplicate_files", {{"hash_budget_mb", 50000}});
  // Of two identical files one counts as the original, which leaves one redundant copy, and the
  // chunk count covers only that copy.
  EXPECT_EQ(dupes["result"]["content"][0]["text"],
            "2 indexed file(s), 0 missing on disk. 1 group(s) of byte-identical files (1 redundant copy, 1 chunk(s) "
            "in them); 0 group(s) with the same folder/name but different content.");
  EXPECT_EQ(logged("arguments").back(), "hash_budget_mb=16384");

  Json logged_entry = call("append_daily_log", {{"text", "Shipped the tools"}});
  EXPECT_EQ(body(logged_entry)["status"], "success");
  const std::string event = body(logged_entry)["event_id"];
  // Looks the entry up by the id from the reply, which shows that the tool returned the id of the
  // row it stored.
  EXPECT_EQ(scalar("SELECT content FROM timeline_events WHERE event_id = '" + event + "'"), "Shipped the tools");
  EXPECT_EQ(events("vault-data-changed").back().payload["summary"], "Daily log appended: Shipped the tools");
  EXPECT_EQ(call("append_daily_log", {{"text", ""}})["error"]["message"], "Missing 'text' parameter");
}

}  // namespace
