/*
 * Writes JSON values as text, parses text with a limit on nesting, and compares values. dump_json
 * starts the recursive write_value, which appends to one string and uses format_double for floats
 * and append_json_string for strings and keys. parse_json passes on the bounded parser's result,
 * while parse_json_unique_keys runs nlohmann's parser with its own callback, because a finished
 * object no longer shows that a key was repeated.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "util/text.hpp"

namespace util {

// Takes the shortest digits and the exponent from to_chars, then places the decimal point itself.
// For 1234.5 the scientific text is 1.2345e+03, so digits = 12345, exp10 = 3, kk = 4 and k = -1,
// and the point goes after the fourth digit.
std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a leading minus but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  // kk: position of the decimal point relative to the first digit.
  const int kk = exp10 + 1;
  const int k = kk - length;
  // Whole numbers below 1e16 are filled with zeros up to the point and end in .0, so they still
  // read as floats: 1200.0 has digits 12, kk = 4 and k = 2.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits 12 and kk = -3, so three zeros go between the point and the digits. The
    // lowest kk taken here is -4; 0.0000012 has kk = -5 and becomes 1.2e-6.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  // Quotes, backslashes and control characters are escaped as nlohmann writes
  // them without forcing ASCII; all else is copied as it stands. Text that is
  // not valid UTF-8 goes through nlohmann's own replacement of bad bytes.
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii && !is_valid_utf8(s)) {
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass as well, since by now they belong to valid UTF-8. Passed bytes
    // gather in the run from copied to i, which is appended in one go when an escape interrupts
    // it.
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.data() + copied, i - copied);
    copied = i + 1;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.data() + copied, s.size() - copied);
  out.push_back('"');
}

namespace {

void write_value(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_double(v.get<double>());
      return;
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += v.dump();
      return;
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  const bool is_object = v.is_object();
  out.push_back(is_object ? '{' : '[');
  // Leaving before any newline keeps an empty container as {} or [] in the indented form too.
  if (v.empty()) {
    out.push_back(is_object ? '}' : ']');
    return;
  }
  const bool pretty = indent >= 0;
  bool first = true;
  auto newline = [&](int level) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  if (is_object) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      append_json_string(out, it.key());
      out += pretty ? ": " : ":";
      write_value(out, it.value(), indent, depth + 1);
    }
  } else {
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_value(out, item, indent, depth + 1);
    }
  }
  newline(depth);
  out.push_back(is_object ? '}' : ']');
}

}  // namespace

Json json_object_with_room(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

std::string dump_json(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

JsonParseError json_too_deep_error(int max_depth) {
  return {JsonParseError::Kind::TooDeep, "JSON nested deeper than " + std::to_string(max_depth) + " levels"};
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  auto parsed = parse_json_bounded(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return std::move(*parsed);
}

std::expected<Json, std::string> parse_json_unique_keys(std::string_view text) {
  // One set of keys for each object still open, innermost last. A key is checked only against its
  // own object, so {"a":{"a":1}} passes and {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  struct TooDeep {};
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        // The depth given here leaves out the array that is opening, so 128 levels pass and the
        // next one throws. Throwing ends the parse at once, before anything deeper is built.
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json result = Json::parse(text.begin(), text.end(), callback);
    // Looked at only after the whole text has parsed, so a syntax error or excess depth wins over
    // a repeated key. Of several repeats, the first one found is named.
    if (!duplicate.empty()) return std::unexpected("duplicate key '" + duplicate + "'");
    return result;
  } catch (const TooDeep&) {
    return std::unexpected(json_too_deep_error(kMaxJsonDepth).message);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool json_equal(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    // The sign test must come first: cast to unsigned, -1 would become 18446744073709551615 and
    // equal that number. Mixed pairs are ordinary, as the parser stores 5 as unsigned while a C++
    // int gives a signed value.
    return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Keys within an object are unique, so equal sizes plus finding each key of a in b are enough;
    // b need not be walked too.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::vector<std::string> json_string_array(const Json& elements) {
  std::vector<std::string> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace util
