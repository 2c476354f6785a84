// The document tools through the real connector over a real vault and
// encrypted database: writing, replacing, appending, re-indexing, deleting,
// refusing unsafe names, and concurrent appends to one file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "connector_fixture.hpp"
#include "db/files/watch_roots.hpp"
#include "util/paths.hpp"

namespace {

using util::Json;
namespace fs = std::filesystem;

class DocumentTools : public mcp_test::ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    ASSERT_TRUE(db::upsert_access_scope(db_path_, "writer", false, true, true).has_value());
    ASSERT_TRUE(db::add_watch_root(db_path_, dir_.path().string()).has_value());
  }
  Json call(const std::string& tool, const Json& arguments) {
    const Json body = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    return rpc_json(body.dump(), {{"User-Agent", "writer"}});
  }
  static const Json& body(const Json& reply) { return reply["result"]["structuredContent"]; }
  std::string vault() const { return util::normalize_path(dir_.path().string()); }
  std::string read(const std::string& name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::int64_t chunks_of(const std::string& path) {
    return std::stoll(scalar("SELECT COUNT(*) FROM embeddings WHERE source_file = '" + path + "'"));
  }
  std::vector<std::string> logged(const std::string& field) {
    std::vector<std::string> out;
    for (const auto& e : events("mcp-agent-log")) out.push_back(e.payload[field]);
    return out;
  }
  // Every path under the test folder, except the trace log the connector keeps there.
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename().string().find("velmorant_mcp_debug") == std::string::npos)
        out.insert(it->path().string());
    return out;
  }
};

TEST_F(DocumentTools, CreateReplaceAppendReindexAndDeleteADocument) {
  const std::string path = vault() + "/notes/plan.md";
  Json created = call("create_document", {{"filename", "notes/plan.md"}, {"content", "# Plan\n\nShip the tools."}});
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
  const std::string backup = body(replaced)["backup_path"];
  EXPECT_TRUE(backup.starts_with(path + ".before-overwrite-")) << backup;
  EXPECT_EQ(body(replaced)["note"], "Document written and indexed synchronously");
  std::ifstream kept(backup);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "# Plan\n\nShip the tools.");

  Json updated = call("update_document", {{"filename", "notes\\plan.md"}, {"content", "a"}});
  EXPECT_EQ(body(updated)["note"], "Document updated and re-indexed synchronously");
  EXPECT_EQ(body(updated)["path"], path);

  Json appended = call("append_document", {{"filename", "notes/plan.md"}, {"content", "b"}});
  EXPECT_EQ(body(appended)["size_bytes"], 4);
  EXPECT_EQ(body(appended)["appended_bytes"], 1);
  EXPECT_EQ(body(appended)["note"], "File will be re-indexed automatically by vault watcher");
  call("append_document", {{"filename", "notes/plan.md"}, {"content", "c"}, {"separator", ""}});
  EXPECT_EQ(read("notes/plan.md"), "a\n\nbc");

  Json missing = call("update_document", {{"filename", "notes/none.md"}, {"content", "x"}});
  EXPECT_EQ(missing["error"]["message"], "Failed to update document: Document extraction failed for notes/none.md: "
                                         "File not found: notes/none.md. Use create_document to create new files.");
  EXPECT_FALSE(fs::exists(dir_.path() / "notes/none.md"));

  exec("DELETE FROM embeddings");
  Json reindexed = call("reindex_file", {{"filename", "notes/plan.md"}});
  EXPECT_EQ(body(reindexed), Json({{"status", "success"}, {"file_path", path}, {"chunks_indexed", 1}}));
  EXPECT_EQ(reindexed["result"]["content"][0]["text"], "Re-indexed '" + path + "' successfully (1 chunks).");
  EXPECT_EQ(chunks_of(path), 1);
  EXPECT_TRUE(call("reindex_file", {{"filename", "nowhere.md"}})["result"]["content"][0]["text"].get<std::string>()
                  .starts_with("Could not resolve file 'nowhere.md': Query execution failed: No indexed file matching"));

  Json kept_on_disk = call("delete_document", {{"filename", "notes/plan.md"}, {"remove_from_disk", "true"}});
  EXPECT_EQ(kept_on_disk["result"]["content"][0]["text"],
            "Deleted '" + path + "' from index. Index cleared; file left on disk.");
  EXPECT_EQ(chunks_of(path), 0);
  EXPECT_TRUE(fs::exists(path));
  Json removed = call("delete_document", {{"filename", "notes/plan.md"}, {"remove_from_disk", true}});
  EXPECT_EQ(body(removed), Json({{"status", "deleted"}, {"file_path", path}, {"removed_from_disk", true}}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(logged("response").back(), "Success: removed index for '" + path + "' (disk=true)");
}

TEST_F(DocumentTools, MissingArgumentsAreJsonRpcErrorsWithoutActivity) {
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
  EXPECT_TRUE(logged("tool").empty());
}

TEST_F(DocumentTools, UnsafeNamesAreRefusedAndNothingChangesOnDisk) {
  const fs::path outside = dir_.path().parent_path() / (dir_.path().filename().string() + "-outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir_.path() / "linked");
  std::ofstream(outside / "held.md") << "outside";
  fs::create_symlink(outside / "held.md", dir_.path() / "held.md");
  const auto before = tree();

  const std::string prefix = "Failed to create document: Document extraction failed for ";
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
    Json reply = call("create_document", {{"filename", name}, {"content", "x"}, {"overwrite", true}});
    EXPECT_EQ(reply["error"]["message"], prefix + name + ": " + reason) << name.substr(0, 40);
  }
  // A link that points out of the vault is not followed by a replacing write either.
  for (const char* tool : {"update_document", "append_document"}) {
    EXPECT_EQ(call(tool, {{"filename", "held.md"}, {"content", "x"}})["error"]["code"], -32000) << tool;
  }
  // The database is inside this vault: never a target.
  Json deleted = call("delete_document", {{"filename", "memory.db"}, {"remove_from_disk", true}});
  EXPECT_EQ(deleted["result"]["isError"], true);
  for (const char* side : {"keys/db.key", "memory.db"}) {
    EXPECT_EQ(call("delete_document", {{"filename", side}, {"remove_from_disk", true}})["result"]["isError"], true);
  }
  EXPECT_EQ(tree(), before);
  std::ifstream held(outside / "held.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "outside");
  fs::remove_all(outside);
}

TEST_F(DocumentTools, ConcurrentAppendsAllLand) {
  ASSERT_EQ(body(call("create_document", {{"filename", "log.md"}, {"content", "start"}}))["status"], "success");
  std::vector<std::thread> agents;
  for (int i = 0; i < 16; ++i)
    agents.emplace_back([this, i] {
      call("append_document", {{"filename", "log.md"}, {"content", "line-" + std::to_string(i)}, {"separator", "\n"}});
    });
  for (auto& t : agents) t.join();
  std::istringstream lines(read("log.md"));
  std::multiset<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen.count("start"), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seen.count("line-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(seen.size(), 17u);
}

}  // namespace
