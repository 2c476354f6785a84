/*
 * Decodes, checks, repairs and lower-cases UTF-8. The loops over characters step with
 * next_code_point, which moves forward at least one byte even on bad input, so they end;
 * append_utf8 is its inverse. Character properties and full lower-casing come from ICU, the latter
 * by way of UTF-16, while pure ASCII text takes a faster route eight bytes at a time. The
 * functions that return views into their argument need that text to outlive the result.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>

namespace util {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Gathers the bits of all bytes seen so far; one byte with its top bit set makes the text
// non-ASCII. The order of bytes in a word does not matter, as the mask is the same for each.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    // memcpy allows the load at any address, aligned or not.
    std::memcpy(&w, text.data() + i, 8);
    seen |= w;
    if (seen & kHighBits) return false;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & kHighBits) == 0;
}

}  // namespace

std::string_view backslash_escape(char32_t c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case 0: return "\\0";
    default: return {};
  }
}

void append_debug_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(\"";
  for (std::size_t pos = 0; pos < value->size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(*value, pos);
    if (const std::string_view escape = backslash_escape(cp); !escape.empty()) {
      out += escape;
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      // Copies the source bytes from start to pos as they stand instead of encoding cp again.
      out.append(*value, start, pos - start);
    }
  }
  out += "\")";
}


std::string debug_text(const std::optional<std::string>& value) {
  std::string out;
  append_debug_text(out, value);
  return out;
}

// pos must be below s.size(), as the first byte is read unchecked. A bad sequence uses up one byte
// only, so the next byte is tried as a fresh start. For E2 82 AC the lead byte gives 2, the second
// makes it 0x82 and the third 0x20AC.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. It rejects longer spellings of a small value: C0 80
  // decodes to 0, below 0x80.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // Must come before the loop, which reads len - 1 further bytes without a bounds check.
  if (pos + static_cast<std::size_t>(len) > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + static_cast<std::size_t>(i));
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Also catches lead bytes F5 to F7, which pass the mask above but exceed 0x10FFFF, and the
  // surrogates, which UTF-8 may not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(len);
  return cp;
}

// Writes the shortest form: U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29). The value is not
// checked, so callers pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == 0xFFFD) {
      // A genuine U+FFFD takes three bytes; a replacement for a bad byte takes one.
      if (pos - start != 3) return false;
    }
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: each bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::u16string wide;
  wide.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp >= 0x10000) {
      // Splits a character above U+FFFF into a surrogate pair: U+10400 leaves 0x400, which gives
      // D801 and DC00.
      wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(cp));
    }
  }
  // Lower-casing can lengthen a text: İ becomes "i" plus a combining dot. The extra room makes a
  // second call unlikely.
  std::u16string lowered(wide.size() * 2 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                           reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "",
                           &status);
  // On overflow ICU still returns the full length needed, so one retry with exactly that size is
  // enough. The missing terminator is then just a warning, which U_FAILURE does not count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), n, reinterpret_cast<const UChar*>(wide.data()),
                     static_cast<int32_t>(wide.size()), "", &status);
  }
  // If ICU fails, the caller gets the text back with its case unchanged.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = lowered[static_cast<std::size_t>(i)];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const char32_t lo = lowered[static_cast<std::size_t>(i + 1)];
      // Joins the pair again: D801 DC28 gives 0x10000 + 0x400 + 0x28 = U+10428.
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  char* p = out.data();
  const std::size_t n = out.size();
  std::size_t i = 0;
  // Eight bytes at a time: a byte below 0x80 whose low seven bits carry past
  // 0x7F when 0x3F is added (>= 'A') but not when 0x25 is (<= 'Z') gets 0x20.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // With the top bits cleared, no sum exceeds 0x7F + 0x3F = 0xBE, so nothing carries into the
    // next byte.
    const std::uint64_t low = w & 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t upper =
        (low + 0x3F3F3F3F3F3F3F3FULL) & ~(low + 0x2525252525252525ULL) & ~w & kHighBits;
    // Moves each 0x80 mark to 0x20, the case bit. "A" (0x41) sums to 0x80 and 0x66, is marked and
    // becomes 0x61; "[" (0x5B) reaches 0x80 in the second sum too and stays.
    w |= upper >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphanumeric(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(cp));
  // Covers numbers that are not alphabetic, such as "²".
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  // Decoding only runs forward, so the end is found by noting where the last character that is not
  // white space stops. In " a b " begin is 1 and end becomes 2, then 4. A text of white space
  // alone gives an empty view.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // npos means that no piece is open; otherwise start is where the current piece began.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const bool space = is_white_space(next_code_point(text, pos));
    if (space) {
      if (start != std::string_view::npos) parts.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The byte at cut is the first one dropped. While it is a continuation byte, the cut would split
  // a character, so it moves back: "é" with a limit of one byte gives an empty text.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string shorten_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < max_chars) {
    next_code_point(text, pos);
    ++count;
  }
  std::string out(text.substr(0, pos));
  // The mark comes on top of max_chars, so the result can be one character longer than the limit.
  if (pos < text.size()) out += "…";
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

// Only A to Z are folded; other bytes, those of non-ASCII letters included, must match exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace util
