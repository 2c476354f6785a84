#pragma once
// Unicode text helpers over UTF-8. Invalid byte sequences read as U+FFFD, one
// byte at a time, so no helper ever fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Decodes the code point at `pos` and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The backslash escape that double-quoted forms share for a quote, a
// backslash, a line feed, a carriage return, a tab and NUL; empty for any
// other character.
std::string_view backslash_escape(char32_t c);
void append_utf8(std::string& out, char32_t cp);

// An optional text in the log form of the tools: None, or Some("...") with
// backslash, quote and control characters escaped, so a value never breaks
// its log line.
std::string debug_text(const std::optional<std::string>& value);
void append_debug_text(std::string& out, const std::optional<std::string>& value);

bool is_valid_utf8(std::string_view text);

// `bytes` as valid UTF-8: each invalid byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing (root locale: final sigma, İ and the like).
std::string to_lower(std::string_view text);
// ASCII-only lower-casing (what the database's LOWER() does).
std::string ascii_lower(std::string_view text);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Letters and numbers: Alphabetic, or general category Nd, Nl, No.
bool is_alphanumeric(char32_t cp);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Number of Unicode scalar values (characters).
std::size_t char_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The first `max_chars` characters of `text`, followed by "…" when there were
// more: the shortened form of a text that a message or a label quotes.
std::string shorten_chars(std::string_view text, std::size_t max_chars);

bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace util
