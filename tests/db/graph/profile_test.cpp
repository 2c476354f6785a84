/*
 * Checks that updating the profile merges a metadata patch into the stored object and reports
 * refusals and a missing profile as errors.
 */
#include "db/graph/profile.hpp"

#include <gtest/gtest.h>

#include "support/graph_test_support.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

class ProfileUpdateTest : public test_support::GraphTest {};

TEST_F(ProfileUpdateTest, MergesPatchAndKeepsNameWhenPatchIsRefused) {
  auto first = db::update_profile_entity(db_path_, std::nullopt, Json::parse(R"({"b":1,"a":2})"));
  ASSERT_TRUE(first.has_value());
  // An empty name is stored as given, whereas nullopt leaves the name alone. A null in the patch
  // is stored as null and does not remove the key.
  auto second = db::update_profile_entity(db_path_, "", Json::parse(R"({"a":null,"c":3})"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(util::dump_json(*second),
            R"({"entity_id":"profile-default","entity_type":"User_Profile","display_name":"",)"
            R"("metadata":{"b":1,"a":null,"c":3}})");
  // The name is written before the patch is refused, so "Dana" stays.
  auto refused = db::update_profile_entity(db_path_, "Dana", Json::parse("[1]"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), db::DbError::query("metadata must be a JSON object"));
  EXPECT_EQ(scalar("SELECT display_name FROM entities WHERE entity_id = 'profile-default'"), "Dana");

  exec("DELETE FROM entities WHERE entity_id = 'profile-default'");
  EXPECT_EQ(db::update_profile_entity(db_path_, std::nullopt, std::nullopt).error(),
            db::DbError::not_found("Profile entity not found"));
}

}  // namespace
