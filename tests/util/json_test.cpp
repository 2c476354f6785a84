/*
 * Checks the writing and reading of JSON. On the way out, numbers and strings become text, objects
 * keep the order of insertion, and the string writer has to agree with nlohmann's own output. On
 * the way in, three parse functions share one depth limit, and one of them also refuses repeated
 * keys. Two report errors as plain text, while the bounded parser adds a kind that separates
 * excessive depth from bad syntax.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace {

// Whole numbers keep a .0 so that they still read as floating point. The exponent form starts at
// 1e16 for large values, and 1e-7 uses it while 0.00001 does not. 0.35f is widened to double
// first, so its text shows the digits of the float, not 0.35.
TEST(FormatDouble, ShortestRoundTripWithFractionOrExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},       {7.5, "7.5"},          {1e21, "1e21"},           {0.1, "0.1"},
      {-2.25, "-2.25"},     {1e15, "1000000000000000.0"}, {1e16, "1e16"},   {123456.789, "123456.789"},
      {0.00001, "0.00001"}, {1e-7, "1e-7"},        {1.5e-7, "1.5e-7"},       {0.0, "0.0"},
      {0.35f, "0.3499999940395355"},               {1.5e300, "1.5e300"}, {-4.25e-12, "-4.25e-12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::format_double(c.value), c.text) << c.text;
    // Reading the text back must give the identical double, which is why the comparison is exact.
    if (std::isfinite(c.value)) { EXPECT_EQ(std::stod(util::format_double(c.value)), c.value); }
  }
  // JSON has no form for NaN or infinity, so both are written as null.
  EXPECT_EQ(util::format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(util::format_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(DumpJson, KeepsInsertionOrderAndWritesTheSystemForms) {
  util::Json v = util::Json::object();
  // Added before alpha on purpose: a sorted object would swap the two.
  v["zeta"] = 1;
  v["alpha"] = 2.0;
  v["path"] = "C:\\x \xC3\xA9";
  v["list"] = util::Json::array({true, nullptr, -3});
  v["empty"] = util::Json::object();
  EXPECT_EQ(util::dump_json(v), R"({"zeta":1,"alpha":2.0,"path":"C:\\x é","list":[true,null,-3],"empty":{}})");
  EXPECT_EQ(util::dump_json(v, 2),
            "{\n  \"zeta\": 1,\n  \"alpha\": 2.0,\n  \"path\": \"C:\\\\x é\",\n  \"list\": [\n    true,\n    null,\n"
            "    -3\n  ],\n  \"empty\": {}\n}");
}

TEST(DumpJson, StringsAreWrittenAsNlohmannWritesThem) {
  std::vector<std::string> cases = {"", "plain", "q\"b\\s/", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                    "\xEF\xBF\xBD genuine replacement", "\x7F del",
                                    // not UTF-8: a lone byte, a cut sequence, an overlong form, a
                                    // surrogate, past U+10FFFF, and a bad byte among escapes
                                    "a\xFF", "cut \xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                    "\"\xFE\n\\"};
  // Adds every ASCII byte, control characters included, between two visible ones. The string is
  // built with a length, so the zero byte is kept rather than ending the text.
  for (int b = 0; b < 0x80; ++b) cases.push_back("<" + std::string(1, static_cast<char>(b)) + ">");
  for (const auto& text : cases) {
    std::string written;
    util::append_json_string(written, text);
    // The arguments ask nlohmann for compact output, with non-ASCII text left as it is and bad
    // UTF-8 replaced instead of throwing.
    EXPECT_EQ(written, util::Json(text).dump(-1, ' ', false, util::Json::error_handler_t::replace)) << text;
  }
}

TEST(ParseJson, DuplicateKeysAreRefusedOnlyWhenAsked) {
  const char* text = R"({"a":1,"b":{"a":2,"c":3},"a":4})";
  ASSERT_TRUE(util::parse_json(text).has_value());
  auto strict = util::parse_json_unique_keys(text);
  ASSERT_FALSE(strict.has_value());
  // The repeat is the last a in the outer object; the one inside b belongs to another object and
  // does not count.
  EXPECT_EQ(strict.error(), "duplicate key 'a'");
  // The same key in sibling objects is not a duplicate.
  auto ok = util::parse_json_unique_keys(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(util::parse_json_unique_keys("{").has_value());
}

// Arrays and objects alternating, `levels` deep: [{"k":[{"k":...}]}].
std::string nested(int levels) {
  // The closing text grows at the front so that it mirrors the opening one. Three levels give
  // [{"k":[1]}].
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + "1" + close;
}

TEST(ParseJson, NestingIsBoundedInEveryParse) {
  const std::string at_limit = nested(util::kMaxJsonDepth);
  EXPECT_TRUE(util::parse_json(at_limit).has_value());
  EXPECT_TRUE(util::parse_json_unique_keys(at_limit).has_value());
  EXPECT_TRUE(util::parse_json_bounded<nlohmann::json>(at_limit).has_value());
  // One level past the limit pins the boundary; 50'000 levels show that the parse reports an error
  // instead of exhausting the stack.
  for (int levels : {util::kMaxJsonDepth + 1, 50'000}) {
    const std::string deep = nested(levels);
    auto bounded = util::parse_json_bounded(deep);
    ASSERT_FALSE(bounded.has_value()) << levels;
    EXPECT_EQ(bounded.error().kind, util::JsonParseError::Kind::TooDeep);
    EXPECT_EQ(bounded.error().message, "JSON nested deeper than 128 levels");
    EXPECT_EQ(util::parse_json(deep).error(), "JSON nested deeper than 128 levels");
    EXPECT_EQ(util::parse_json_unique_keys(deep).error(), "JSON nested deeper than 128 levels");
    EXPECT_FALSE(util::parse_json_bounded<nlohmann::json>(deep).has_value());
  }
  // Width is not depth; a syntax error stays a syntax error.
  std::string wide = "[[]";
  // Gives 1001 empty arrays side by side, yet only two levels, so a counter that never went down
  // on closing would fail here.
  for (int i = 0; i < 1000; ++i) wide += ",[]";
  EXPECT_TRUE(util::parse_json(wide + "]").has_value());
  auto broken = util::parse_json_bounded("[[1,");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, util::JsonParseError::Kind::Syntax);
}

}  // namespace
