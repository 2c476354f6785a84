#pragma once
// Readers for the arguments of desktop commands. The UI sends one JSON object
// with camelCase keys; each reader looks its key up exactly (case counts) and
// decodes the member by kind. Absent and null are the same for the optional
// kinds; for the required ones absent is "missing key" and null is a wrong
// kind. A failure is the whole error text the UI shows:
//   invalid args `<key>` for command `<command>`: <detail>
// An argument value that is not an object reads as an empty object.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/json.hpp"

namespace app::args {

template <typename T>
using Arg = util::Expected<T, std::string>;

Arg<std::string> text(const util::Json& args, std::string_view command, std::string_view key);
Arg<std::optional<std::string>> optional_text(const util::Json& args, std::string_view command, std::string_view key);
Arg<bool> flag(const util::Json& args, std::string_view command, std::string_view key);
Arg<std::optional<bool>> optional_flag(const util::Json& args, std::string_view command, std::string_view key);
Arg<std::uint64_t> count(const util::Json& args, std::string_view command, std::string_view key);
Arg<std::optional<std::uint64_t>> optional_count(const util::Json& args, std::string_view command,
                                                 std::string_view key);
// A JSON integer from 0 to 65,535.
Arg<std::uint16_t> port(const util::Json& args, std::string_view command, std::string_view key);
Arg<std::vector<std::string>> text_list(const util::Json& args, std::string_view command, std::string_view key);
Arg<std::optional<std::vector<std::string>>> optional_text_list(const util::Json& args, std::string_view command,
                                                                std::string_view key);
// Any value, null included; only absence fails.
Arg<util::Json> json_value(const util::Json& args, std::string_view command, std::string_view key);
Arg<std::optional<util::Json>> optional_json_value(const util::Json& args, std::string_view command,
                                                   std::string_view key);

// The reader's short description of a value found where another was expected:
// "null", "boolean `true`", "integer `5`", "floating point `10.0`",
// "string \"x\"", "sequence", "map".
std::string describe_value(const util::Json& value);

}  // namespace app::args
