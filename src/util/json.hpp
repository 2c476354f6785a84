#pragma once
// JSON values and their text form. Key order is part of every output, so all
// JSON is ordered; floats are written in their shortest round-trip form with a
// fraction or an exponent (12.0, 7.5, 1e21), and non-finite floats as null.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// Shortest decimal text that reads back to `value`; "null" when not finite.
std::string format_double(double value);

// Serialises `value`. indent < 0 gives the compact form; otherwise one line per
// member with `indent` spaces per level and ": " after keys.
std::string dump_json(const Json& value, int indent = -1);
// An empty object with room for `members` members. An object that grows
// copies its members to their new place (their keys are const, so they
// cannot move), which for a large member is a deep copy: objects that take
// a large member before others are made with room for all.
Json json_object_with_room(std::size_t members);

// Appends `s` as dump_json writes a string value, quotes included.
void append_json_string(std::string& out, std::string_view s);

// Every parse below refuses nesting deeper than this many arrays and objects:
// the program copies, compares and prints JSON values recursively, and a
// value nested 50,000 deep from outside would overflow the stack.
inline constexpr int kMaxJsonDepth = 128;

struct JsonParseError {
  enum class Kind { Syntax, TooDeep };
  Kind kind = Kind::Syntax;
  std::string message;  // the parser's message, or "JSON nested deeper than 128 levels"
};

// {TooDeep, "JSON nested deeper than <max_depth> levels"}
JsonParseError json_too_deep_error(int max_depth);

// Parses a complete JSON text into any nlohmann value type, refusing it as
// soon as nesting passes `max_depth`.
template <class J = Json>
[[nodiscard]] std::expected<J, JsonParseError> parse_json_bounded(std::string_view text,
                                                                  int max_depth = kMaxJsonDepth) {
  struct TooDeep {};
  auto guard = [max_depth](int depth, typename J::parse_event_t event, J&) {
    // `depth` counts the containers around the one that opens here.
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && depth >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), guard);
  } catch (const TooDeep&) {
    return std::unexpected(json_too_deep_error(max_depth));
  } catch (const std::exception& e) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::Syntax, e.what()});
  }
}

// parse_json_bounded with the error as text.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text);

// As parse_json, but an object that repeats a key is an error ("duplicate key '<k>'").
[[nodiscard]] std::expected<Json, std::string> parse_json_unique_keys(std::string_view text);

// Structural equality: objects by their keys whatever the order, arrays
// element by element, numbers equal only when both are integers or both are
// floats of the same value (nlohmann's == calls 1 and 1.0 equal and compares
// ordered objects in order).
bool json_equal(const Json& a, const Json& b);

// The text elements of a JSON array, in order; other elements are skipped.
std::vector<std::string> json_string_array(const Json& elements);

}  // namespace util
