/*
 * Reads JSON text by recursive descent into Node trees that keep positions, repeated keys and the
 * spelling of numbers. value() picks a reader by the first character, and arrays and objects call
 * it again for their contents with a smaller depth allowance. The text is walked through
 * consume(), which keeps the index and the line and column in step. The first failure travels up
 * unchanged and ends the read. A caller uses end() after value() or each_element() to refuse
 * leftover text, since neither looks past its value.
 */
#include "util/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.hpp"

namespace util::json_reader {

std::string render(const Failure& f) { return fmt::format("{} at line {} column {}", f.message, f.at.line, f.at.column); }

Read<Node> Parser::value(int depth_left) {
  skip_whitespace();
  if (at_end()) return fail("EOF while parsing a value");
  const char c = peek();
  switch (c) {
    case '{':
    case '[': {
      // The outermost container lowers 128 to 127 and each one inside it takes one more, so 127
      // nested containers are read and the 128th reaches 0. The bracket is consumed before failing
      // so that the position points at it.
      if (--depth_left == 0) {
        consume();
        return fail("recursion limit exceeded");
      }
      return c == '{' ? object(depth_left) : array(depth_left);
    }
    case '"': {
      Node n;
      n.kind = Node::Kind::String;
      consume();
      n.start = pos_;
      auto s = string_body();
      if (!s) return std::unexpected(s.error());
      n.text = std::move(*s);
      n.end = pos_;
      return n;
    }
    case 't':
      return literal("true", Node::Kind::Bool, true);
    case 'f':
      return literal("false", Node::Kind::Bool, false);
    case 'n':
      return literal("null", Node::Kind::Null, false);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      consume();
      return fail("expected value");
  }
}

Read<void> Parser::each_element(const std::function<Read<void>(const Node&)>& each,
                        const std::function<Read<void>(const Node&)>& other) {
  skip_whitespace();
  if (at_end() || peek() != '[') {
    auto whole = value();
    if (!whole) return std::unexpected(whole.error());
    return other(*whole);
  }
  Position start;
  // Starts one below kMaxDepth because this array bypasses value(), which would have taken that
  // level. Elements are handed over before the rest is parsed, so a later syntax error comes after
  // earlier elements have been handled.
  return elements(kMaxDepth - 1, start, [&](Node&& element) { return each(element); });
}

Read<void> Parser::end() {
  skip_whitespace();
  if (!at_end()) {
    consume();
    return fail("trailing characters");
  }
  return {};
}

// Must not be called at the end of the text, as it reads without a check. pos_ names the last
// character taken, not the next one, which is why callers consume an offending character before
// fail(). Columns count bytes, so a two-byte character adds 2.
char Parser::consume() {
  const char c = text_[i_++];
  if (c == '\n') {
    ++pos_.line;
    pos_.column = 0;
  } else {
    ++pos_.column;
  }
  return c;
}

std::unexpected<Failure> Parser::fail(std::string message) const { return std::unexpected(Failure{std::move(message), pos_}); }

void Parser::skip_whitespace() {
  while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) consume();
}

Read<Node> Parser::literal(std::string_view word, Node::Kind kind, bool value) {
  Node n;
  n.kind = kind;
  n.boolean = value;
  n.start = pos_;
  for (char expected : word) {
    if (at_end()) return fail("EOF while parsing a value");
    // Only the word's own length is read: truex passes here as true, and the x is left for the
    // caller to refuse.
    if (consume() != expected) return fail("expected ident");
  }
  n.end = pos_;
  return n;
}

Read<Node> Parser::number() {
  Node n;
  const std::size_t begin = i_;
  bool is_float = false;
  if (peek() == '-') consume();
  if (at_end()) return fail("EOF while parsing a value");
  // JSON allows no digit after a leading zero: 0 and 0.5 pass, while 01 fails at the 1.
  if (peek() == '0') {
    consume();
    if (!at_end() && peek() >= '0' && peek() <= '9') {
      consume();
      return fail("invalid number");
    }
  } else if (peek() >= '1' && peek() <= '9') {
    while (!at_end() && peek() >= '0' && peek() <= '9') consume();
  } else {
    consume();
    return fail("invalid number");
  }
  if (!at_end() && peek() == '.') {
    is_float = true;
    consume();
    if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') consume();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    consume();
    if (!at_end() && (peek() == '+' || peek() == '-')) consume();
    if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') consume();
  }
  n.text = std::string(text_.substr(begin, i_ - begin));
  n.end = pos_;
  n.start = n.end;
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  // The sign picks the type, so 5 is Uint and -5 is Int. An integer too large for its 64-bit type
  // falls through to Float: 18446744073709551615 is still Uint, 18446744073709551616 is not. The
  // text member keeps the exact digits either way.
  if (!is_float) {
    if (n.text[0] == '-') {
      if (std::from_chars(first, last, n.int_value).ec == std::errc()) {
        n.kind = Node::Kind::Int;
        return n;
      }
    } else if (std::from_chars(first, last, n.uint_value).ec == std::errc()) {
      n.kind = Node::Kind::Uint;
      return n;
    }
  }
  n.kind = Node::Kind::Float;
  n.float_value = std::strtod(n.text.c_str(), nullptr);
  // strtod gives infinity for input such as 1e999, and JSON has no way to express that.
  if (!std::isfinite(n.float_value)) return fail("number out of range");
  return n;
}

Read<unsigned> Parser::hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = consume();
    // Each digit shifts the earlier ones up four bits: 00e9 goes through 0, 0 and 0xe to 0xe9,
    // which is 233.
    v <<= 4;
    if (c >= '0' && c <= '9') v |= unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
    else return fail("invalid escape");
  }
  return v;
}

// Length of the valid UTF-8 sequence starting at i_, or 0.
std::size_t Parser::utf8_length() const {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text_[i_ + k]); };
  const unsigned char c = b(0);
  std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (len == 0 || i_ + len > text_.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  // After 0xE0, a second byte below 0xA0 would spell a character that fits in fewer bytes; after
  // 0xED, one from 0xA0 up would encode a surrogate, U+D800 to U+DFFF.
  if (len == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  // After 0xF0, a second byte below 0x90 would be an overlong form; after 0xF4, one from 0x90 up
  // would pass U+10FFFF, the last code point.
  if (len == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return len;
}

// Expects the opening quote to be consumed already and takes everything through the closing one,
// so pos_ then names that quote; object() relies on this for key_ends.
Read<std::string> Parser::string_body() {
  std::string out;
  while (true) {
    if (at_end()) return fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(peek());
    if (c == '"') {
      consume();
      return out;
    }
    if (c < 0x20) {
      consume();
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c == '\\') {
      consume();
      if (at_end()) return fail("EOF while parsing a string");
      const char e = consume();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          unsigned code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u')
              return fail("unexpected end of hex escape");
            consume();
            consume();
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          util::append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default:
          return fail("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      out += char(consume());
      continue;
    }
    const std::size_t len = utf8_length();
    if (len == 0) {
      consume();
      return fail("invalid unicode code point");
    }
    for (std::size_t k = 0; k < len; ++k) out += consume();
  }
}

// The array that starts here, from its `[` through its `]`: each element
// goes to `each` as soon as it is parsed; `start` is where it opened.
Read<void> Parser::elements(int depth_left, Position& start, const std::function<Read<void>(Node&&)>& each) {
  consume();
  start = pos_;
  skip_whitespace();
  if (!at_end() && peek() == ']') {
    consume();
    return {};
  }
  while (true) {
    auto element = value(depth_left);
    if (!element) return std::unexpected(element.error());
    // A failure from the callback is returned as it is, so a callback can refuse an element and
    // end the read there.
    if (auto taken = each(std::move(*element)); !taken) return taken;
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a list");
    const char c = consume();
    if (c == ']') break;
    if (c != ',') return fail("expected `,` or `]`");
    skip_whitespace();
    // Caught here because value() would otherwise report the bracket as "expected value".
    if (!at_end() && peek() == ']') {
      consume();
      return fail("trailing comma");
    }
  }
  return {};
}

Read<Node> Parser::array(int depth_left) {
  Node n;
  n.kind = Node::Kind::Array;
  auto read = elements(depth_left, n.start, [&n](Node&& element) -> Read<void> {
    n.elements.push_back(std::move(element));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  n.end = pos_;
  return n;
}

Read<Node> Parser::object(int depth_left) {
  Node n;
  n.kind = Node::Kind::Object;
  consume();
  n.start = pos_;
  skip_whitespace();
  if (!at_end() && peek() == '}') {
    consume();
    n.end = pos_;
    return n;
  }
  while (true) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '"') {
      consume();
      return fail("key must be a string");
    }
    consume();
    auto key = string_body();
    if (!key) return std::unexpected(key.error());
    // keys, key_ends and elements grow in step, so one index finds a member's key, its place and
    // its value. A repeated key just adds another entry.
    n.keys.push_back(std::move(*key));
    n.key_ends.push_back(pos_);
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    if (consume() != ':') return fail("expected `:`");
    auto v = value(depth_left);
    if (!v) return v;
    n.elements.push_back(std::move(*v));
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    const char c = consume();
    if (c == '}') break;
    if (c != ',') return fail("expected `,` or `}`");
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      consume();
      return fail("trailing comma");
    }
  }
  n.end = pos_;
  return n;
}

}  // namespace util::json_reader
