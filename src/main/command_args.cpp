/*
 * Reads typed arguments out of the JSON object a command is called with, and turns a missing or
 * unsuitable one into a finished error string. The readers look their key up through find and,
 * where a certain kind is demanded, check it before copying the value out. Errors are built by
 * missing, wrong_kind or a direct call to wrap, which gives them all one frame. The optional
 * readers settle absence and null before any decoding, and counts and lists share one decoder
 * between their required and optional forms. Nothing is kept between calls, so the readers can run
 * in any order.
 */
#include "main/command_args.hpp"

#include <fmt/format.h>

#include <limits>

namespace app::args {

namespace {

// The pointer leads into args itself, so it holds only while args lives unchanged; the readers
// copy from it before they return. Null stands both for an absent key and for args that is not an
// object, so a required reader reports either as a missing key.
const util::Json* find(const util::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string wrap(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing(std::string_view command, std::string_view key) {
  return wrap(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string wrong_kind(std::string_view command, std::string_view key, const util::Json& found,
                       std::string_view expected) {
  return wrap(command, key, fmt::format("invalid type: {}, expected {}", describe_value(found), expected));
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectCount = "u64";
constexpr std::string_view kExpectPort = "u16";

// The value of one count member. Integers above the unsigned 64-bit range were
// stored as floating point by the parser and fail as a wrong kind.
Arg<std::uint64_t> decode_count(const util::Json& v, std::string_view command, std::string_view key) {
  // A value built in memory holds non-negative integers as signed; one read
  // from text holds them as unsigned. Both are counts.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    // The condition tests for unsigned first, so the signed read happens only for values stored as
    // signed. Read as signed, 9223372036854775808 would not fit and could pass for a negative
    // number.
    return v.get<std::uint64_t>();
  }
  // This test is true for both ways of storing an integer, but the non-negative ones have already
  // returned, so only negatives get here: -1 is reported as an invalid value, not as an invalid
  // type.
  if (v.is_number_integer()) {
    return std::unexpected(wrap(
        command, key, fmt::format("invalid value: {}, expected {}", describe_value(v), kExpectCount)));
  }
  // Floating point is refused even when it is whole: 5.0 is an invalid type here and is not
  // converted to 5.
  return std::unexpected(wrong_kind(command, key, v, kExpectCount));
}

Arg<std::vector<std::string>> decode_list(const util::Json& v, std::string_view command, std::string_view key) {
  if (!v.is_array()) return std::unexpected(wrong_kind(command, key, v, kExpectSequence));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    // One bad element fails the whole list, and the error describes that element, not the list or
    // the position: ["a", 5] reports integer 5 where a string was expected. An empty array passes
    // as an empty list.
    if (!element.is_string()) return std::unexpected(wrong_kind(command, key, element, kExpectString));
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

std::string describe_value(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null:
      return "null";
    case util::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case util::Json::value_t::number_unsigned:
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_float:
      return fmt::format("{} `{}`", value.is_number_float() ? "floating point" : "integer", value.dump());
    case util::Json::value_t::string:
      // Dumping gives the string as JSON, with its quotes and escapes, so an empty string still
      // shows as a pair of quotes.
      return fmt::format("string {}", value.dump());
    case util::Json::value_t::array:
      return "sequence";
    case util::Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Arg<std::string> text(const util::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  if (!v->is_string()) return std::unexpected(wrong_kind(command, key, *v, kExpectString));
  return v->get<std::string>();
}

Arg<std::optional<std::string>> optional_text(const util::Json& args, std::string_view command,
                                              std::string_view key) {
  const auto* v = find(args, key);
  // This is a success that holds an empty optional, so a caller has to check the result first and
  // the optional second.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong_kind(command, key, *v, kExpectString));
  return std::optional<std::string>(v->get<std::string>());
}

Arg<bool> flag(const util::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  if (!v->is_boolean()) return std::unexpected(wrong_kind(command, key, *v, kExpectBool));
  return v->get<bool>();
}

Arg<std::optional<bool>> optional_flag(const util::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(wrong_kind(command, key, *v, kExpectBool));
  return std::optional<bool>(v->get<bool>());
}

Arg<std::uint64_t> count(const util::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  return decode_count(*v, command, key);
}

Arg<std::optional<std::uint64_t>> optional_count(const util::Json& args, std::string_view command,
                                                 std::string_view key) {
  const auto* v = find(args, key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  auto n = decode_count(*v, command, key);
  // The decoder's error passes through unchanged, so a bad value reads the same here as it does
  // from count.
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

Arg<std::uint16_t> port(const util::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  const bool non_negative = v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  // The range is checked on the full 64-bit value before the cast, because the cast alone would
  // wrap: 65536 would become port 0 and 70000 would become 4464.
  if (non_negative && v->get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()) {
    return static_cast<std::uint16_t>(v->get<std::uint64_t>());
  }
  // An integer that gets here is either negative or above 65535, so its kind is right and only its
  // value is wrong. Everything else, 80.0 and "80" included, falls through to the wrong-kind
  // error.
  if (v->is_number_integer()) {
    return std::unexpected(
        wrap(command, key, fmt::format("invalid value: {}, expected {}", describe_value(*v), kExpectPort)));
  }
  return std::unexpected(wrong_kind(command, key, *v, kExpectPort));
}

Arg<std::vector<std::string>> text_list(const util::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  return decode_list(*v, command, key);
}

Arg<std::optional<std::vector<std::string>>> optional_text_list(const util::Json& args, std::string_view command,
                                                                std::string_view key) {
  const auto* v = find(args, key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
  auto list = decode_list(*v, command, key);
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Arg<util::Json> json_value(const util::Json& args, std::string_view command, std::string_view key) {
  const auto* v = find(args, key);
  if (!v) return std::unexpected(missing(command, key));
  return *v;
}

// This reader has no failing path, which is why the command name goes unused. An explicit null
// comes back as an empty optional, so a caller who must tell null from absent needs json_value.
Arg<std::optional<util::Json>> optional_json_value(const util::Json& args, std::string_view /*command*/,
                                                   std::string_view key) {
  const auto* v = find(args, key);
  if (!v || v->is_null()) return std::optional<util::Json>();
  return std::optional<util::Json>(*v);
}

}  // namespace app::args
