#pragma once
// The front matter of the Markdown files the program writes and reads back:
// cutting a text into its YAML block and body, putting them together, the
// YAML scalar form the mirrors write, writing a file only when its bytes
// change, and the slug of a title in a file name.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirrors {

struct FrontMatterParts {
  std::string yaml;  // between the delimiter lines, trimmed
  std::string body;  // after the closing line, trimmed
};

enum class FrontMatterFault { NoOpening, NoClosing };

// A text that (leading white space aside) begins with "---" and has a closing
// "---" line (found as "\n---\n", else "\r\n---\r\n").
[[nodiscard]] std::expected<FrontMatterParts, FrontMatterFault> split_front_matter(std::string_view text);

// "---\n<yaml lines>\n---\n\n<body>"; `yaml_lines` may end with its line
// break or not.
std::string join_front_matter(std::string_view yaml_lines, std::string_view body);

// Writes `text` (temp sibling + rename) unless the file already holds exactly
// these bytes; true when it wrote. A failed read only means the file is
// written; missing folders are not created.
[[nodiscard]] std::expected<bool, std::string> write_file_if_changed(const std::filesystem::path& path,
                                                                     std::string_view text);

// `text` as one YAML string scalar in the mirrors' strict form
// (util::yaml::mirror_scalar).
std::string markdown_text(std::string_view text);

// Lower-cased; every character but letters, digits and spaces becomes '_';
// runs of white space become one '_' and the ends are trimmed.
std::string slugify(std::string_view text);

}  // namespace mirrors
