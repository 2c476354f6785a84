#pragma once

// A small JSON reader that keeps what record readers need and a DOM parser
// drops: every member of an object in order (repeats kept, so a reader can
// refuse a repeated field) and the place of every value, so a refusal can say
// "at line L column C".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"

namespace util::json_reader {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;  // a string's value, or a number's source text
  std::vector<Node> elements;  // an array's elements, or an object's values
  std::vector<std::string> keys;  // an object's keys in order, repeats kept
  std::vector<Position> key_ends;  // the closing quote of each key
  Position start;  // the first character
  Position end;    // the last character

  bool is_number() const { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float; }
};

struct Failure {
  std::string message;
  Position at;
};
template <typename T>
using Read = util::Expected<T, Failure>;

// "<message> at line L column C"
std::string render(const Failure& f);

constexpr int kMaxDepth = 128;  // the 128th container inside another is refused

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Read<Node> value(int depth_left = kMaxDepth);

  // A top-level array read one element at a time: each element goes to
  // `each` and is dropped before the next is parsed, so a long list never
  // stands as a tree. Anything but an array is parsed whole and handed to
  // `other`, which gives the refusal.
  Read<void> each_element(const std::function<Read<void>(const Node&)>& each,
                          const std::function<Read<void>(const Node&)>& other);

  // Nothing but white space may follow the value.
  Read<void> end();

 private:
  bool at_end() const { return i_ >= text_.size(); }
  char peek() const { return text_[i_]; }
  char consume();
  std::unexpected<Failure> fail(std::string message) const;
  void skip_whitespace();
  Read<Node> literal(std::string_view word, Node::Kind kind, bool value);
  Read<Node> number();
  Read<unsigned> hex4();
  std::size_t utf8_length() const;
  Read<std::string> string_body();
  Read<void> elements(int depth_left, Position& start, const std::function<Read<void>(Node&&)>& each);
  Read<Node> array(int depth_left);
  Read<Node> object(int depth_left);

  std::string_view text_;
  std::size_t i_ = 0;
  Position pos_;
};

}  // namespace util::json_reader
