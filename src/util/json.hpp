#pragma once
// JSON values and their text form. Key order is part of every output, so all
// JSON is ordered; floats are written in their shortest round-trip form with a
// fraction or an exponent (12.0, 7.5, 1e21), and non-finite floats as null.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// Shortest decimal text that reads back to `value`; "null" when not finite.
std::string format_double(double value);

// Serialises `value`. indent < 0 gives the compact form; otherwise one line per
// member with `indent` spaces per level and ": " after keys.
std::string dump_json(const Json& value, int indent = -1);

// Parses a complete JSON text; the error is the parser's message.
std::expected<Json, std::string> parse_json(std::string_view text);

// As parse_json, but an object that repeats a key is an error ("duplicate key '<k>'").
std::expected<Json, std::string> parse_json_unique_keys(std::string_view text);

}  // namespace util
