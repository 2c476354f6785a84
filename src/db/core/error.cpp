#include "db/core/error.hpp"

#include <algorithm>
#include <cctype>

namespace db {

std::string db_error_message(const DbError& error) {
  switch (error.kind) {
    case DbError::Kind::Connection:
      return "Database connection failed: " + error.detail;
    case DbError::Kind::Query:
    case DbError::Kind::NotFound:
      return "Query execution failed: " + error.detail;
    case DbError::Kind::Schema:
      return "Schema initialization failed: " + error.detail;
    case DbError::Kind::ReservedEntityId:
      return "Refusing to write reserved entity id '" + error.detail +
             "': only the dedicated profile sync path may update the user profile entity";
  }
  return error.detail;
}

namespace {

bool is_delimiter(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(': case ')':
    case ',': case ':': case ';': case '<': case '>': case '@':
      return true;
    default:
      return false;
  }
}

std::size_t next_delimiter(std::string_view m, std::size_t from) {
  while (from < m.size() && !is_delimiter(m[from])) ++from;
  return std::min(from, m.size());
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path whose components reach a user folder ("/home/<name>", "C:/Users/<name>")
// may hold blanks in the user name; the match then runs on to the next "/"
// after the user component, so no part of the name is left in the text.
std::size_t extend_over_user_folder(std::string_view m, std::size_t b, std::size_t e) {
  std::string_view word = m.substr(b, e - b);
  for (std::string_view folder : {std::string_view("home"), std::string_view("Users")}) {
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t at = word.find(folder, pos);
      if (at == std::string_view::npos) break;
      const std::size_t after = at + folder.size();
      const bool starts_component = at == 0 || word[at - 1] == '/' || word[at - 1] == '\\';
      const bool ends_component = after < word.size() && (word[after] == '/' || word[after] == '\\');
      if (starts_component && ends_component) {
        // The user component runs from after+1; does it end inside the word?
        const std::size_t name_start = after + 1;
        const std::size_t sep = word.find_first_of("/\\", name_start);
        if (sep != std::string_view::npos) return e;  // the whole name is inside the match
        // Blanks and name characters up to the next separator belong to the
        // user name; any other delimiter ends the search.
        std::size_t j = e;
        while (j < m.size() && m[j] != '/' && m[j] != '\\' && (m[j] == ' ' || !is_delimiter(m[j]))) ++j;
        if (j > e && j < m.size() && (m[j] == '/' || m[j] == '\\')) return next_delimiter(m, j);
        return e;
      }
      pos = at + 1;
    }
  }
  return e;
}

// The length of "http://" or "https://" (any letter case) starting a word at
// b; 0 otherwise.
std::size_t web_scheme_length(std::string_view m, std::size_t b) {
  if (b > 0 && is_ascii_letter(m[b - 1])) return 0;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (m.size() - b < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(m[b + i])) == scheme[i];
    }
    if (same) return scheme.size();
  }
  return 0;
}

}  // namespace

std::string redact_paths(std::string_view m) {
  std::string r;
  r.reserve(m.size());
  std::size_t b = 0;
  const std::size_t n = m.size();
  while (b < n) {
    const char c = m[b];
    // A web address's scheme is no drive letter: "http://" and "https://"
    // stay, so texts such as the posting address rule reach the user intact.
    if (const std::size_t scheme = web_scheme_length(m, b)) {
      r.append(m.substr(b, scheme));
      b += scheme;
      continue;
    }
    if (c == '\\' && b + 1 < n && m[b + 1] == '\\') {
      const std::size_t e = next_delimiter(m, b + 2);
      if (e - b >= 5) {
        r += "<path>";
        b = extend_over_user_folder(m, b, e);
      } else {
        r += "\\\\";
        b += 2;
      }
      continue;
    }
    if (is_ascii_letter(c) && b + 2 < n && m[b + 1] == ':' && (m[b + 2] == '\\' || m[b + 2] == '/')) {
      r += "<path>";
      b = extend_over_user_folder(m, b, next_delimiter(m, b + 3));
      continue;
    }
    if (c == '/') {
      const std::size_t e = next_delimiter(m, b + 1);
      const auto slashes = std::count(m.begin() + static_cast<std::ptrdiff_t>(b),
                                      m.begin() + static_cast<std::ptrdiff_t>(e), '/');
      if (slashes >= 2) {
        r += "<path>";
        b = extend_over_user_folder(m, b, e);
      } else {
        r += "/";
        b += 1;
      }
      continue;
    }
    // Multi-byte characters are copied whole; they never start a path.
    const auto lead = static_cast<unsigned char>(c);
    std::size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    len = std::min(len, n - b);
    r.append(m.substr(b, len));
    b += len;
  }

  for (std::string_view prefix : {std::string_view("Users/"), std::string_view("home/")}) {
    const std::size_t start = r.find(prefix);
    if (start == std::string::npos) continue;
    const std::size_t slash = r.find('/', start + prefix.size());
    if (slash == std::string::npos) break;
    r.replace(start, slash - start + 1, "<path>/");
  }
  return r;
}

std::string fmt_db_error_redacted(const DbError& error) { return redact_paths(db_error_message(error)); }
std::string to_string(const DbError& error) { return fmt_db_error_redacted(error); }

}  // namespace db
