// The knowledge-graph, profile and timeline tools through the real connector
// on an encrypted database: exact replies for the main paths and the refusals
// an agent meets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connector_fixture.hpp"

namespace {

using util::Json;

// Every call runs as the agent "curator". Besides the reply, the tests read two event streams: the
// activity log, which records what a tool answered, and the change notices, which show whether a
// call announced a write.
class GraphTools : public mcp_test::ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    // The base set-up has to run first, since this writes the agent's access row to the database
    // at db_path_.
    ASSERT_TRUE(db::upsert_access_scope(db_path_, "curator", true, true, true).has_value());
  }
  Json call(const std::string& tool, const Json& arguments) {
    // The fixed id 7 comes back in the reply, which lets tests compare whole replies with literals
    // that contain "id":7.
    const Json body = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    return rpc_json(body.dump(), {{"User-Agent", "curator"}});
  }
  static std::string text(const Json& reply) { return reply["result"]["content"][0]["text"]; }
  static Json structured(const Json& reply) { return reply["result"]["structuredContent"]; }
  // Builds the whole JSON-RPC error for invalid parameters. The message is pasted into JSON text
  // unescaped, so it must hold no double quotes or backslashes; the messages used here quote names
  // with single quotes.
  static Json argument_error(const std::string& message) {
    return Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":")" + message + R"("},"id":7})");
  }
  // The response of the last activity entry of `tool`.
  std::string last_response(const std::string& tool) {
    // Stays empty when the tool has no entry; otherwise each match overwrites the one before, so
    // the latest wins.
    std::string response;
    for (const auto& e : events("mcp-agent-log"))
      if (e.payload["tool"] == tool) response = e.payload["response"];
    return response;
  }
  // Summaries keep event order: back() is the newest notice, and comparing size() before and after
  // a call shows whether it announced a change.
  std::vector<std::string> change_summaries() {
    std::vector<std::string> out;
    for (const auto& e : events("vault-data-changed")) out.push_back(e.payload["summary"]);
    return out;
  }
  // A file that can't be opened reads as an empty string, so a search for text in it then fails
  // the test.
  std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(GraphTools, EntitiesAreWrittenReadAndDeletedWithTheirRelationshipsAndChunks) {
  Json stored = call("upsert_entity", {{"entity_id", "doc.md"}, {"entity_type", "Document"},
                                       {"display_name", "Notes"}, {"metadata", {{"source", "resume"}, {"updated_at", "x"}}}});
  const Json metadata = structured(stored)["metadata"];
  EXPECT_EQ(metadata["source"], "resume");
  // The caller's source is kept, but its updated_at is replaced by the tool's own value.
  EXPECT_NE(metadata["updated_at"], "x");
  EXPECT_EQ(change_summaries(), std::vector<std::string>{"Agent upserted Document 'Notes'"});

  Json plain = call("upsert_entity", {{"entity_id", "p-ann"}, {"entity_type", "Person"}, {"display_name", "Ann"}});
  EXPECT_EQ(structured(plain)["metadata"]["source"], "mcp_agent");
  // Without caller metadata the entity gets exactly two keys, source and updated_at.
  EXPECT_EQ(structured(plain)["metadata"].size(), 2u);
  EXPECT_TRUE(text(plain).starts_with("Entity upserted successfully.\n\nEntity ID: p-ann\nType: Person\nDisplay "
                                      "Name: Ann\nMetadata:\n{\n  \"source\": \"mcp_agent\",\n  \"updated_at\": "))
      << text(plain);

  Json got = call("get_entity", {{"entity_id", "p-ann"}});
  // Pins the key order of the structured reply: entity_id opens it and found closes it.
  EXPECT_EQ(structured(got).items().begin().key(), "entity_id");
  EXPECT_EQ(std::prev(structured(got).end()).key(), "found");
  EXPECT_EQ(structured(got)["found"], true);
  EXPECT_EQ(last_response("get_entity"), "Returned: entity 'p-ann'");
  // An unknown id is an ordinary result with found set to false, not an error.
  EXPECT_EQ(call("get_entity", {{"entity_id", "nobody"}}),
            Json::parse(R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"No entity found with id 'nobody'."}],
                "structuredContent":{"entity_id":"nobody","found":false}},"id":7})"));

  // The profile's id is refused for a Person. The merge test below stores the same id with the
  // type User_Profile.
  Json reserved = call("upsert_entity", {{"entity_id", "profile-default"}, {"entity_type", "Person"}, {"display_name", "X"}});
  EXPECT_EQ(reserved["result"]["isError"], true);
  EXPECT_TRUE(text(reserved).starts_with("Failed to upsert entity: ")) << text(reserved);
  EXPECT_NE(text(reserved).find("profile-default"), std::string::npos);
  // A value of the wrong type, here the number 3, gets the same answer as a missing one.
  EXPECT_EQ(call("upsert_entity", {{"entity_id", "p"}, {"entity_type", 3}, {"display_name", "P"}}),
            argument_error("Missing 'entity_id', 'entity_type', or 'display_name'"));
  // Two upserts succeeded, so there are two notices; the refused calls and the reads added none.
  EXPECT_EQ(change_summaries().size(), 2u);

  // acme and rust were not upserted in this test, yet links to them are accepted. These three
  // links are the relationships counted by the deletion below.
  for (const char* object : {"p-ann", "acme", "rust"})
    ASSERT_TRUE(structured(call("add_relationship", {{"subject", "doc.md"}, {"predicate", "mentions"}, {"object", object}}))
                    .contains("triple_id"));
  add_chunk("c1", "doc.md", "one");
  add_chunk("c2", "doc.md", "two");
  Json preview = call("delete_entity", {{"entity_id", "doc.md"}, {"dry_run", true}});
  // The preview reports what a real run would remove: the three links and the two chunks added
  // above.
  EXPECT_EQ(text(preview), "Dry run: deleting entity 'doc.md' (type: Document, display name: 'Notes') would "
                           "cascade-remove 3 relationship(s) and 2 embedding(s) (search chunks). Nothing was deleted.");
  EXPECT_EQ(last_response("delete_entity"), "Status: would_delete (would remove 3 relationships, 2 embeddings)");
  // Counted after the preview, so the comparison below covers the real deletion alone.
  const auto notices = change_summaries().size();
  // The string "yes" is not a boolean true, so this call is no dry run and really deletes.
  Json yes = call("delete_entity", {{"entity_id", "doc.md"}, {"dry_run", "yes"}});
  EXPECT_EQ(text(yes), "Deleted entity 'doc.md' (type: Document, display name: 'Notes') and cascade-removed 3 "
                       "relationship(s) and 2 embedding(s).");
  EXPECT_EQ(change_summaries().size(), notices + 1);
  EXPECT_EQ(change_summaries().back(), "Agent deleted entity 'doc.md'");
  // The search chunks go with the entity, so no embedding row is left.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), "0");
  EXPECT_EQ(text(call("delete_entity", {{"entity_id", "doc.md"}})), "Entity 'doc.md' not found.");
  // Deleting an entity that is already gone announces nothing.
  EXPECT_EQ(change_summaries().size(), notices + 1);
  EXPECT_EQ(call("delete_entity", Json::object()), argument_error("Missing 'entity_id' parameter"));
}

TEST_F(GraphTools, TriplesAreQueriedBrowsedAndDeletedPageByPage) {
  Json added = call("add_relationship", {{"subject", "ann"}, {"predicate", "works at"}, {"object", "acme"},
                                         {"confidence", 0.955}});
  // The predicate is normalised before it is stored: "works at" becomes WORKS_AT.
  EXPECT_EQ(text(added), "Relationship added successfully.\nann → WORKS_AT → acme");
  EXPECT_EQ(last_response("add_relationship"), "Success: ann → WORKS_AT → acme");
  EXPECT_EQ(change_summaries().back(), "Agent linked ann → acme");
  // A confidence sent as text is not read as a number: "0.7" ends up as 100% in the page below.
  call("add_relationship", {{"subject", "ann"}, {"predicate", "KNOWS"}, {"object", "bob_1"}, {"confidence", "0.7"}});
  // A confidence above the range also shows as 100%. The object b%b puts a wildcard character into
  // stored data for the pattern checks below.
  call("add_relationship", {{"subject", "ann"}, {"predicate", "KNOWS"}, {"object", "b%b"}, {"confidence", 7}});
  EXPECT_EQ(call("add_relationship", {{"subject", "ann"}, {"predicate", "KNOWS"}, {"object", 5}}),
            argument_error("Missing 'subject', 'predicate', or 'object'"));

  Json page = call("browse_knowledge_graph", {{"limit", 2}});
  // 0.955 is shown rounded as 96%. Two of three triples fit the limit, so the footer and
  // next_offset both point to 2.
  EXPECT_EQ(text(page), "Knowledge graph triples (2 shown of 3):\n\nann ─── WORKS_AT ───▶ acme (confidence: 96%)\n"
                        "ann ─── KNOWS ───▶ bob_1 (confidence: 100%)\n\nShowing 1-2 of 3. Pass offset=2 for the next page.");
  EXPECT_EQ(structured(page)["truncated"], true);
  EXPECT_EQ(structured(page)["next_offset"], 2);
  // The offset is the largest unsigned 64-bit value and is cut to the largest signed one; the
  // negative limit falls back to 50.
  Json past = call("browse_knowledge_graph", {{"offset", 18446744073709551615ull}, {"limit", -5}});
  // A page past the end has the same text as an empty graph; the structured total of 3 tells them
  // apart.
  EXPECT_EQ(text(past), "Knowledge graph is empty — no relationship triples found.");
  EXPECT_EQ(structured(past)["offset"], 9223372036854775807ll);
  EXPECT_EQ(structured(past)["limit"], 50);
  EXPECT_EQ(structured(past)["total"], 3);

  // "%" and "_" in agent text are the pattern's wildcards; exact and substring filters combine.
  Json pattern = call("query_knowledge_graph", {{"object_contains", "%"}, {"limit", 1000}});
  EXPECT_EQ(text(pattern),
            "Knowledge Graph Matches:\nann ─── WORKS_AT ───▶ acme (confidence: 96%)\nann ─── KNOWS ───▶ bob_1 "
            "(confidence: 100%)\nann ─── KNOWS ───▶ b%b (confidence: 100%)");
  // A limit of 1000 is cut to the maximum of 200.
  EXPECT_EQ(structured(pattern)["limit"], 200);
  // The underscore stands for any one character, so b_b matches the "bob" in bob_1 as well as b%b:
  // count 2.
  EXPECT_EQ(structured(call("query_knowledge_graph", {{"object_contains", "b_b"}}))["count"], 2);
  // Here % spans "ob_" in bob_1, and b%b has no 1 after its b, so the count is 1.
  EXPECT_EQ(structured(call("query_knowledge_graph", {{"object_contains", "b%1"}}))["count"], 1);
  Json none = call("query_knowledge_graph", {{"subject", "ANN"}, {"predicate", "works_at"}, {"object_contains", "zz"}});
  // An empty result keeps the full paging fields, with next_offset null rather than absent.
  EXPECT_EQ(none, Json::parse(R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"No matching relationship paths found in graph."}],
      "structuredContent":{"count":0,"triples":[],"total":0,"returned":0,"offset":0,"limit":50,"truncated":false,"next_offset":null}},"id":7})"));
  // The activity log keeps the filters as the agent sent them, with works_at still in lower case
  // and unused filters as None.
  EXPECT_EQ(events("mcp-agent-log").back().payload["arguments"],
            R"(KnowledgeGraphQuery { subject: Some("ANN"), predicate: Some("works_at"), object: None, subject_contains: None, predicate_contains: None, object_contains: Some("zz") })");

  // Two of the three triple parts are not enough; without a triple_id all three are required.
  EXPECT_EQ(call("delete_relationship", {{"subject", "ann"}, {"object", "acme"}}),
            argument_error("Must provide either 'triple_id' OR all of 'subject', 'predicate', 'object'"));
  // An empty triple_id counts as given, so the call passes the argument check and fails later as a
  // tool error.
  Json empty_id = call("delete_relationship", {{"triple_id", ""}});
  EXPECT_EQ(text(empty_id), "Failed to delete relationship: Query execution failed: triple_id cannot be empty") << empty_id;
  EXPECT_EQ(last_response("delete_relationship"), "Error: Query execution failed: triple_id cannot be empty");
  // Deletion normalises the predicate as adding does, so "works at" finds the stored WORKS_AT.
  EXPECT_EQ(text(call("delete_relationship", {{"subject", "ann"}, {"predicate", "works at"}, {"object", "acme"}})),
            "Deleted relationship: ann → WORKS_AT → acme");
  // A triple id is subject, predicate and object joined by underscores.
  EXPECT_EQ(text(call("delete_relationship", {{"triple_id", "ann_KNOWS_bob_1"}})),
            "Deleted relationship triple 'ann_KNOWS_bob_1'.");
  const auto notices = change_summaries().size();
  // The second deletion finds nothing: it is an ordinary reply, logged as not_found, with no
  // change notice.
  EXPECT_EQ(text(call("delete_relationship", {{"triple_id", "ann_KNOWS_bob_1"}})), "Relationship not found.");
  EXPECT_EQ(change_summaries().size(), notices);
  EXPECT_EQ(last_response("delete_relationship"), "Status: not_found");
}

TEST_F(GraphTools, BatchesReportBadItemsAndMergesFoldEntities) {
  Json batch = call("batch_upsert_entities",
                    {{"entities", {{{"entity_id", "ann"}, {"entity_type", "Person"}, {"display_name", "Ann"}},
                                   {{"entity_id", "a2"}, {"entity_type", "Person"}, {"display_name", "Ann B"},
                                    {"metadata", "not an object"}},
                                   {{"entity_id", "acme"}, {"entity_type", "Organization"}, {"display_name", "Acme"}}}}});
  // The item with text as metadata is refused on its own; the items before and after it are still
  // stored.
  EXPECT_EQ(structured(batch)["created"], 2);
  EXPECT_EQ(structured(batch)["errors"].size(), 1u);
  // For batches the text content is the structured reply itself, written out as JSON.
  EXPECT_EQ(text(batch), util::dump_json(structured(batch)));
  EXPECT_EQ(last_response("batch_upsert_entities"), "Success: 2 created, 0 updated, 1 errors");
  // An empty array is refused like a missing one.
  EXPECT_EQ(call("batch_upsert_entities", {{"entities", Json::array()}}), argument_error("Missing or empty 'entities' array"));

  Json links = call("batch_add_relationships",
                    {{"relationships", {{{"subject", "ann"}, {"predicate", "WORKS_AT"}, {"object", "acme"}},
                                        {{"subject", "ann"}, {"predicate", "bad-predicate!"}, {"object", "acme"}},
                                        {{"subject", "bob"}, {"predicate", "WORKS_AT"}, {"object", "acme"}}}}});
  // The predicate with a hyphen and an exclamation mark fails; the links from ann and bob are
  // stored.
  EXPECT_EQ(structured(links)["created"], 2);
  EXPECT_EQ(last_response("batch_add_relationships"), "Success: 2 created, 1 errors");
  // The notice counts the three submitted items, while created counts the two stored ones.
  EXPECT_EQ(change_summaries().back(), "Agent batch added 3 relationships");
  EXPECT_EQ(call("batch_add_relationships", {{"relationships", Json::object()}}),
            argument_error("Missing or empty 'relationships' array"));

  const auto notices = change_summaries().size();
  // Merging an entity into itself gives an ordinary result with status "error" and, as checked
  // next, no change notice.
  EXPECT_EQ(call("merge_entities", {{"source_entity_id", "ann"}, {"target_entity_id", "ann"}}),
            Json::parse(R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"source and target cannot be the same entity"}],
                "structuredContent":{"status":"error","message":"source and target cannot be the same entity"}},"id":7})"));
  EXPECT_EQ(change_summaries().size(), notices);
  // bob was named only as a relationship subject in this test, never upserted, and can still be
  // merged.
  Json merged = call("merge_entities", {{"source_entity_id", "bob"}, {"target_entity_id", "ann"}});
  EXPECT_EQ(text(merged), "Merged entity 'bob' into 'ann', migrating 1 relationship(s). Source entity deleted.");
  EXPECT_EQ(change_summaries().back(), "Agent merged 'bob' into 'ann'");
  EXPECT_EQ(structured(call("get_entity", {{"entity_id", "bob"}}))["found"], false);
  // Moving bob's link to ann gives ann WORKS_AT acme, which ann already has, so the two fold into
  // one triple.
  EXPECT_EQ(structured(call("query_knowledge_graph", {{"subject", "ann"}}))["total"], 1);
  EXPECT_EQ(call("merge_entities", {{"source_entity_id", "bob"}}),
            argument_error("Missing 'source_entity_id' or 'target_entity_id' parameter"));

  // Only the exact profile id refreshes profile.md.
  const auto profile_md = dir_.path() / "profile.md";
  // Removed first, so that finding the file later proves that a call wrote it.
  std::filesystem::remove(profile_md);
  // Json::array keeps the single item a list; nested braces alone could collapse to the item
  // itself.
  call("batch_upsert_entities",
       {{"entities", Json::array({{{"entity_id", "PROFILE-default"}, {"entity_type", "Person"}, {"display_name", "Imposter"}}})}});
  // The id differs from the profile's only in letter case, and that is enough to leave the file
  // unwritten.
  EXPECT_FALSE(std::filesystem::exists(profile_md));
  call("batch_upsert_entities",
       {{"entities", Json::array({{{"entity_id", "profile-default"}, {"entity_type", "User_Profile"}, {"display_name", "Dana"}}})}});
  EXPECT_NE(read_file(profile_md).find("Dana"), std::string::npos);
}

TEST_F(GraphTools, SearchHealthAndSuggestionsReadWithoutChanging) {
  call("batch_upsert_entities", {{"entities", {{{"entity_id", "p1"}, {"entity_type", "Person"}, {"display_name", "Ann Lee"}},
                                               {{"entity_id", "p2"}, {"entity_type", "Person"}, {"display_name", "Annie"}},
                                               {{"entity_id", "p3"}, {"entity_type", "Person"}, {"display_name", "50%"}}}}});
  // The match ignores case and finds a part of the name: "ann" fits Ann Lee and Annie, and the
  // limit of 1 leaves a second page.
  Json found = call("search_entities", {{"name", "ann"}, {"limit", 1}});
  EXPECT_TRUE(text(found).starts_with("Entities matching 'ann' (1 shown of 2):\n\nEntity ID: p1\nType: Person\n"
                                      "Display Name: Ann Lee\nMetadata:\n"))
      << text(found);
  EXPECT_TRUE(text(found).ends_with("\n\nShowing 1-1 of 2. Pass offset=1 for the next page.")) << text(found);
  EXPECT_EQ(last_response("search_entities"), "Returned: 1 of 2 entities");
  // The wildcard matches every entity: the three stored above and one that was already in the
  // database.
  EXPECT_EQ(structured(call("search_entities", {{"name", "%"}}))["total"], 4);
  // Needs a 5 followed by at least one more character, which only the name 50% has.
  EXPECT_EQ(structured(call("search_entities", {{"name", "5_%"}}))["total"], 1);
  EXPECT_EQ(text(call("search_entities", {{"name", "zed"}})), "No entities found matching name 'zed'.");
  // An empty name is treated as missing, so it can't be used to list everything.
  EXPECT_EQ(call("search_entities", {{"name", ""}}), argument_error("Missing 'name' parameter"));

  Json health = call("get_graph_health", Json::object());
  EXPECT_TRUE(text(health).starts_with("Knowledge Graph Health\nTotal entities (including Data_Source file stubs): 4\n"))
      << text(health);
  // Pins the number of fields; adding or removing one in the health reply means changing this
  // count.
  EXPECT_EQ(structured(health).size(), 12u);
  EXPECT_TRUE(last_response("get_graph_health").starts_with("Returned: entities=4 (excluding_stubs=4) orphans="));

  // Taken after the search and health calls, so the check at the end covers the suggest_entities
  // calls.
  const auto notices = change_summaries().size();
  // An unknown file gives an empty candidate list rather than an error, and the number among the
  // types does not make the call fail.
  EXPECT_EQ(call("suggest_entities", {{"filename", "absent.md"}, {"types", {"Skill", 3}}}),
            Json::parse(R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"filename\":\"absent.md\",\"candidates\":[]}"}],
                "structuredContent":{"filename":"absent.md","candidates":[]}},"id":7})"));
  EXPECT_EQ(last_response("suggest_entities"), "Success: No entity candidates found in 'absent.md'");
  EXPECT_EQ(call("suggest_entities", Json::object()), argument_error("Missing 'filename' parameter"));
  EXPECT_EQ(change_summaries().size(), notices);
}

TEST_F(GraphTools, ProfileIsReadAndUpdatedWithItsVaultFile) {
  // No profile was stored by this test, so the summary comes from one the database already holds.
  Json summary = call("fetch_profile_summary", Json::object());
  EXPECT_TRUE(text(summary).starts_with("Profile: ")) << text(summary);
  EXPECT_NE(text(summary).find("\nPersona Anchors / Details:\n"), std::string::npos);

  // An empty display name counts as provided: it is stored blank and logged as Some("").
  Json updated = call("update_profile", {{"display_name", ""}, {"metadata", {{"city", "Oslo"}}}});
  EXPECT_TRUE(text(updated).starts_with("Profile updated successfully.\n\nEntity ID: profile-default\nType: "
                                        "User_Profile\nDisplay Name: \nMetadata:\n"))
      << text(updated);
  EXPECT_EQ(structured(updated)["metadata"]["city"], "Oslo");
  // The update also reaches profile.md, so the vault file and the database agree on the new city.
  EXPECT_NE(read_file(dir_.path() / "profile.md").find("Oslo"), std::string::npos);
  // For metadata the log records just that it was given, not its content.
  EXPECT_EQ(events("mcp-agent-log").back().payload["arguments"], R"(display_name=Some(""), metadata=true)");
  EXPECT_EQ(change_summaries().back(), "Profile updated by agent");

  // A null metadata counts as provided and fails as a tool error, whereas the non-text display
  // name below counts as not provided and fails the argument check.
  Json refused = call("update_profile", {{"metadata", nullptr}});
  EXPECT_EQ(text(refused), "Failed to update profile: Query execution failed: metadata must be a JSON object");
  EXPECT_EQ(last_response("update_profile"), "Error: Query execution failed: metadata must be a JSON object");
  EXPECT_EQ(call("update_profile", {{"display_name", 5}}),
            argument_error("Provide at least one of 'display_name' or 'metadata'"));

  // Removes the row directly to reach the reply for a missing profile, which is an ordinary result
  // with an empty object.
  exec("DELETE FROM entities WHERE entity_type = 'User_Profile'");
  EXPECT_EQ(call("fetch_profile_summary", Json::object()),
            Json::parse(R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"No profile entity found."}],
                "structuredContent":{}},"id":7})"));
}

TEST_F(GraphTools, TimelineIsAppendedAndReadNewestFirst) {
  // The single space checks that blank but non-empty text is accepted; the empty string is refused
  // further down.
  for (const char* entry : {"first", " ", "third"}) {
    Json added = call("append_daily_log", {{"text", entry}});
    ASSERT_EQ(structured(added)["status"], "success") << added;
    // The reply ends with the time of writing, which varies, so only its ending is compared.
    EXPECT_TRUE(text(added).ends_with(" UTC)"));
  }
  EXPECT_EQ(change_summaries().back(), "Daily log appended: third");
  EXPECT_EQ(call("append_daily_log", {{"text", ""}}), argument_error("Missing 'text' parameter"));
  // One second apart at most; order the three events explicitly.
  exec("UPDATE timeline_events SET created_at = '2026-01-0' || CASE content WHEN 'first' THEN '1' WHEN ' ' THEN '2' "
       "ELSE '3' END || ' 10:00:00'");

  // With the dates set above, the page holds "third" and then the blank entry, whose text is the
  // lone space before the footer.
  Json page = call("get_timeline_events", {{"limit", 2}});
  EXPECT_EQ(text(page), "Timeline events (2 shown of 3):\n\n[2026-01-03 10:00:00] Daily_Log · curator\nthird\n\n"
                        "[2026-01-02 10:00:00] Daily_Log · curator\n \n\nShowing 1-2 of 3. Pass offset=2 for the next page.");
  EXPECT_EQ(structured(page)["events"][0]["agent"], "curator");
  EXPECT_EQ(structured(page)["next_offset"], 2);
  EXPECT_EQ(last_response("get_timeline_events"), "Returned: 2 of 3 timeline events");
  // A limit that is not a number falls back to 20. Offset 2 leaves just the oldest event.
  Json last = call("get_timeline_events", {{"offset", 2}, {"limit", "x"}});
  EXPECT_EQ(structured(last)["limit"], 20);
  EXPECT_EQ(structured(last)["truncated"], false);
  // The last page carries no "Showing" footer, since no further offset is left to pass.
  EXPECT_EQ(text(last), "Timeline events (1 shown of 3):\n\n[2026-01-01 10:00:00] Daily_Log · curator\nfirst");
  // An offset past the end reads like an empty timeline.
  EXPECT_EQ(text(call("get_timeline_events", {{"offset", 9}})), "No timeline events found.");
}

}  // namespace
