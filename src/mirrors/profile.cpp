#include "mirrors/profile.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/secure_file.hpp"
#include "util/text.hpp"

namespace db {

std::expected<bool, std::string> write_file_if_changed(const std::filesystem::path& path, std::string_view text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && current == text) return false;
    }
  }
  // Through a temp sibling and a rename, so the watcher and the user's editor
  // never read a half-written file.
  if (auto written = platform::write_file_atomic(path, text, platform::FileMode::Normal); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace db

namespace mcp_server {

namespace {

constexpr const char* kCommentLines[] = {
    "# Velmorant uses this file to know who you are — connected agents read it",
    "# before answering questions about you. `role` and `focus_areas` are",
    "# suggestions; add any other field you want. Write freely below about",
    "# yourself, then save — Velmorant picks up the change automatically.",
};

bool is_printable(char32_t cp) {
  if (cp == '\t') return true;
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xa0) return false;
  if (cp == 0xfeff || cp == 0xfffe || cp == 0xffff) return false;
  return !(cp >= 0xd800 && cp <= 0xdfff);
}

bool all_printable(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_printable(util::next_code_point(text, pos))) return false;
  }
  return true;
}

// Texts a YAML reader (1.1 or 1.2 rules) would take for null, a boolean or a
// number when written plain.
bool reads_as_non_string(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes",
      "YES",   "no",   "No",   "NO",   "on",   "On",   "ON",   "off",   "Off",   "OFF",   "y",   "Y",
      "n",     "N",    ".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  for (const auto word : kWords) {
    if (text == word) return true;
  }
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (rest.empty()) return false;
  if (rest.front() >= '0' && rest.front() <= '9') return true;
  return rest.size() > 1 && rest.front() == '.' && rest[1] >= '0' && rest[1] <= '9';
}

// True when the text cannot stand as a plain scalar (indicator first, ": " or
// " #" inside, white space at either end).
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t') return true;
  if (text.back() == ':') return true;
  return text.find(": ") != std::string_view::npos || text.find(":\t") != std::string_view::npos ||
         text.find(" #") != std::string_view::npos || text.find("\t#") != std::string_view::npos;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    char buf[16];
    if (const std::string_view escape = util::backslash_escape(cp); !escape.empty()) {
      out += escape;
    } else if (is_printable(cp)) {
      out.append(text, start, pos - start);
    } else if (cp <= 0xff) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  return out + "\"";
}

// A literal block: "|-" (no final line break) or "|" (exactly one), with an
// indentation indicator when the first line starts with a space. Nothing
// when the text cannot be written so and read back the same.
std::optional<std::string> literal_block(std::string_view text) {
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  std::string_view body = text;
  std::string header = "|";
  if (body.ends_with('\n')) {
    body.remove_suffix(1);
    if (body.empty() || body.ends_with('\n')) return std::nullopt;
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const auto line : lines) {
    if (!all_printable(line)) return std::nullopt;
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return std::nullopt;
  }
  if (lines.front().empty() || lines.front().front() == ' ' || lines.front().front() == '\t') header += "2";
  if (!text.ends_with('\n')) header += "-";
  std::string out = header;
  for (const auto line : lines) {
    out += '\n';
    if (!line.empty()) {
      out += "  ";
      out += line;
    }
  }
  return out;
}

// A metadata key as written: unchanged when it reads back as the same string,
// else quoted (a key such as "a: b" or "- x" would otherwise break the front
// matter or add a field, and "null" would read back as no key at all).
std::string key_form(std::string_view key) {
  if (key.find('\n') != std::string_view::npos || key.find('\r') != std::string_view::npos || !all_printable(key)) {
    return double_quoted(key);
  }
  if (needs_quotes(key) || reads_as_non_string(key)) return single_quoted(key);
  return std::string(key);
}

std::string string_or(const util::Json& object, const char* key, std::string fallback) {
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

std::string markdown_text(std::string_view text) {
  if (text.empty()) return "''";
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
    if (auto block = literal_block(text)) return *block;
    return double_quoted(text);
  }
  if (!all_printable(text)) return double_quoted(text);
  if (reads_as_non_string(text) || needs_quotes(text)) return single_quoted(text);
  return std::string(text);
}

std::expected<std::string, std::string> write_profile_file(const std::string& vault_root, const util::Json& entity) {
  const std::filesystem::path path = std::filesystem::path(vault_root) / "profile.md";
  const std::string display_name = string_or(entity, "display_name", "My Profile");
  util::Json metadata = util::Json::object();
  if (auto it = entity.find("metadata"); it != entity.end() && it->is_object()) metadata = *it;
  const std::string about = string_or(metadata, "about", "");

  std::vector<std::string> lines;
  lines.push_back("type: User_Profile");
  lines.push_back("display_name: " + markdown_text(display_name));
  lines.push_back("role: " + markdown_text(string_or(metadata, "role", "")));
  lines.push_back("focus_areas: " + markdown_text(string_or(metadata, "focus_areas", "")));
  for (const auto& [key, value] : metadata.items()) {
    if (!value.is_string() || key == "role" || key == "about" || key == "focus_areas") continue;
    lines.push_back(key_form(key) + ": " + markdown_text(value.get_ref<const std::string&>()));
  }
  lines.emplace_back();
  for (const char* comment : kCommentLines) lines.emplace_back(comment);

  std::string text = "---\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  text += "\n---\n\n";
  text += about.empty() ? "(Nothing written yet.)" : about;
  text += '\n';

  if (auto written = db::write_file_if_changed(path, text); !written) {
    return std::unexpected("Failed to write profile file: " + written.error());
  }
  return path.string();
}

}  // namespace mcp_server
