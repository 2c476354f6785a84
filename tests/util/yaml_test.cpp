/*
 * Feeds the YAML parser small or cheap texts that would cost great amounts of memory or stack, and
 * checks that each is refused with the message of the bound it breaks. Three bounds are tested, on
 * alias expansion, nesting depth and the number of keys, each with documents that must still be
 * accepted. The helpers build the texts, count the nodes of a parsed tree and read the peak
 * memory, which is printed for the reader and not checked.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <iostream>
#include <string>

#include "util/yaml.hpp"

namespace {

// Nested aliases: each level is a sequence of `width` aliases of the level
// below, so the last level expands to width^levels scalars.
std::string laughs(int levels, int width) {
  // With two levels of width three this gives "a0: &a0 lol", "a1: &a1 [*a0, *a0, *a0]" and "a2:
  // &a2 [*a1, *a1, *a1]", so a2 stands for nine scalars.
  std::string text = "a0: &a0 lol\n";
  for (int level = 1; level <= levels; ++level) {
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < width; ++i) text += (i ? ", *a" : "*a") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

// Linux gives this value in KiB. It is the highest point since the process began, so it includes
// earlier tests and does not fall when memory is freed.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Containers, keys and values each count as one node: "a: x" has three, the mapping, its key and
// its value.
std::size_t count_nodes(const util::yaml::Node& n) {
  std::size_t total = 1;
  for (const auto& item : n.items) total += count_nodes(item);
  for (const auto& [k, v] : n.entries) total += count_nodes(k) + count_nodes(v);
  return total;
}

TEST(YamlBounds, AliasesExpandWithinOneBudgetPerDocument) {
  const struct {
    const char* label;
    std::string text;
    bool accepted;
  } cases[] = {
      {"a few aliases", "base: &b {x: 1, y: [2, 3]}\ncopy: *b\nagain: *b\n", true},
      {"four levels of ten", laughs(4, 10), true},
      {"five levels of ten", laughs(5, 10), false},
      {"nine levels of ten (519 bytes of billion laughs)", laughs(9, 10), false},
      {"thirty levels of two", laughs(30, 2), false},
      // Few nodes, but each alias copies a long text.
      {"a long text aliased many times",
       "t: &t " + std::string(64 * 1024, 'x') + "\nl: [" + [] {
         std::string refs;
         for (int i = 0; i < 100; ++i) refs += "*t, ";
         return refs;
       }() + "*t]\n",
       false},
  };
  for (const auto& c : cases) {
    auto parsed = util::yaml::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.label;
    // Reading error() from a result that holds a value is undefined, so a document wrongly
    // accepted fails on the line above and goes no further.
    if (!c.accepted && !parsed) {
      EXPECT_TRUE(parsed.error().starts_with("aliases expand to more than")) << parsed.error();
    }
  }
  // An accepted document holds every copy.
  auto four = util::yaml::parse(laughs(4, 10));
  ASSERT_TRUE(four);
  EXPECT_EQ(util::yaml::to_json(*four)["a4"][9][9][9][9], "lol");
  // The values a0 to a4 hold 1, 11, 111, 1,111 and 11,111 nodes. With five keys and the root that
  // is 12,351, which shows that the aliases became real copies.
  EXPECT_GT(count_nodes(*four), 10'000u);
  std::cout << "peak memory after the alias cases: " << peak_kib() / 1024 << " MiB\n";
}

TEST(YamlBounds, DeepNestingIsRefusedByDepth) {
  // A depth of 3 gives "k: [[[]]]".
  const auto flow = [](std::size_t depth) { return "k: " + std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  // Each level is indented two spaces more than the one above, so the text grows with the square
  // of the depth and this builder suits small depths.
  const auto block = [](std::size_t depth) {
    std::string text = "k:\n";
    for (std::size_t i = 0; i < depth; ++i) text += std::string(2 * i + 2, ' ') + "k:\n";
    return text;
  };
  // A parser that called itself once per level could run out of stack at a million levels and end
  // the whole test run, so the refusal has to come before that. Brackets in quotes, comments and
  // plain text are not nesting: they must neither use up the depth nor, as closing ones, give some
  // of it back.
  const struct {
    const char* label;
    std::string text;
    bool accepted;
  } cases[] = {
      {"flow, 100 deep", flow(100), true},
      {"flow, 200 deep", flow(200), false},
      {"flow, 1,000,000 deep", flow(1'000'000), false},
      {"flow, 1,000,000 deep and never closed", "k: " + std::string(1'000'000, '['), false},
      {"flow after an anchor and a tag, 1,000,000 deep", "k: &a !!seq " + std::string(1'000'000, '['), false},
      {"flow behind quotes and comments, 1,000,000 deep",
       "a: 'it''s [' # [[\nb: \"]]\\\"\"\nk: " + std::string(1'000'000, '['), false},
      {"brackets inside plain and quoted texts", "k: a [b [c\nq: '[[[[' \nl: [x, \"]\", '[', y]\n", true},
      {"block mappings, 100 deep", block(100), true},
      {"block mappings, 200 deep", block(200), false},
      {"block sequences on one line, 100,000 deep", "k:\n" + [] {
         // Every "- " opens another sequence inside the last one, so 100,000 levels take about 200
         // KB. The same depth from block() would take some 10 GB of indentation.
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "- ";
         return s + "x\n";
       }(), false},
  };
  for (const auto& c : cases) {
    auto parsed = util::yaml::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.label;
    if (!c.accepted && !parsed) {
      EXPECT_NE(parsed.error().find("deeper than"), std::string::npos) << parsed.error();
    }
  }
  std::cout << "peak memory after the nesting cases: " << peak_kib() / 1024 << " MiB\n";
}

TEST(YamlBounds, KeysOfAllMappingsTogetherAreBounded) {
  // keys(0, 2, "  ") gives k0 and k1, each on its own line behind two spaces. The names differ
  // within a mapping, so a refusal is not about duplicates.
  const auto keys = [](std::size_t from, std::size_t count, const std::string& indent) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) text += indent + "k" + std::to_string(i) + ": v\n";
    return text;
  };
  // Taken from the parser, so the cases follow if the bound changes. The nested ones rely on
  // halves: with a bound of 10, two outer keys and two times four inner ones make exactly 10, and
  // two times five make 12.
  const std::size_t bound = util::yaml::kMaxKeys;
  const struct {
    const char* label;
    std::string text;
    bool accepted;
  } cases[] = {
      {"one mapping at the bound", keys(0, bound, ""), true},
      {"one mapping past it", keys(0, bound + 1, ""), false},
      {"260,000 keys", keys(0, 260'000, ""), false},
      // Two outer keys and the keys of the mappings under them.
      {"nested mappings at the bound", "a:\n" + keys(0, bound / 2 - 1, "  ") + "b:\n" + keys(0, bound / 2 - 1, "  "),
       true},
      {"nested mappings past it", "a:\n" + keys(0, bound / 2, "  ") + "b:\n" + keys(0, bound / 2, "  "), false},
      {"mappings in a sequence past it", [&] {
         // No mapping here has more than one key, but l and the x of every item add up to one more
         // than the bound.
         std::string text = "l:\n";
         for (std::size_t i = 0; i < bound; ++i) text += "  - {x: " + std::to_string(i) + "}\n";
         return text;
       }(), false},
  };
  for (const auto& c : cases) {
    auto parsed = util::yaml::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.label;
    if (!c.accepted && !parsed) {
      EXPECT_TRUE(parsed.error().starts_with("more than " + std::to_string(bound) + " keys in its mappings at line "))
          << parsed.error();
    }
  }
  // Every key of an accepted document is kept, in order.
  auto full = util::yaml::parse(keys(0, bound, ""));
  ASSERT_TRUE(full);
  const util::Json json = util::yaml::to_json(*full);
  ASSERT_EQ(json.size(), bound);
  EXPECT_EQ(json.begin().key(), "k0");
  EXPECT_EQ(std::prev(json.end()).key(), "k" + std::to_string(bound - 1));
}

}  // namespace
