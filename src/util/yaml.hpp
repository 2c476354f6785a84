#pragma once
// The YAML of concept front matter: a reader that keeps what yaml-cpp's node
// API loses (key order with repeated keys, an empty value versus an explicit
// null, plain versus quoted scalars, positions for messages), and a writer
// whose output reads back to the same values, so a concept written twice is
// byte-identical.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace util::yaml {

struct Node {
  enum class Kind { Empty, Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Empty;                     // Empty: nothing after the colon (or an empty document)
  std::string value;                           // scalar text
  bool plain = true;                           // a plain scalar resolves to null, bool, number or text
  std::size_t line = 0, column = 0;            // zero-based position of the node
  std::vector<Node> items;                     // sequence items
  std::vector<std::pair<Node, Node>> entries;  // mapping entries, repeats kept

  // Defaulted in yaml.cpp: with implicit members clang instantiates
  // std::pair<Node, Node> while Node is still incomplete.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};

// Bounds of one document: the nesting of sequences and mappings (and, in
// yaml.cpp, what aliases may add), and the keys of all its mappings together:
// the JSON objects they become find a key by looking through the ones before
// it, so each key costs as much as all the keys before it, and front matter of
// a few hundred thousand keys would hold a core for minutes. The document is
// refused at the first key past the bound, before the rest is read.
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kMaxKeys = 5'000;

// Parses one YAML document; the error is the parser's message with its
// position ("... at line L column C"), or the bound the document is over
// ("aliases expand to more than ...", "nesting deeper than ...", "more than
// 5000 keys ...").
[[nodiscard]] std::expected<Node, std::string> parse(std::string_view text);

// The JSON value of a node under the YAML 1.2 core schema (quoted scalars are
// texts; an empty value is null; a repeated key keeps its first position and
// its last value).
util::Json to_json(const Node& node);

// " at line L column C" for the node (one-based), as messages append it.
std::string position(const Node& node);

// The stricter form of the files the program writes from its store (task,
// outcome and profile files), for any YAML reader, 1.1 rules included: plain
// when it reads back as the same string, '' for the empty text and for texts
// that would read as null, a boolean or a number (or start like one), a "|-"
// block (lines indented by two spaces) when it holds a line break, quoted
// otherwise. No trailing line break.
std::string mirror_scalar(std::string_view text);
// A mapping key in that form; keys never take a block.
std::string mirror_key(std::string_view key);

// Appends "key: value" lines for every member of `object` at `indent` spaces;
// nested mappings and sequences in block style, texts with line breaks as
// literal blocks, empty containers as {} and [].
void write_mapping(const util::Json& object, int indent, std::string& out);
// Appends one "key: value" entry.
void write_entry(std::string_view key, const util::Json& value, int indent, std::string& out);

}  // namespace util::yaml
