#pragma once
// Résumés: telling a résumé from other documents by its file name or its
// section headings, finding whose it is, and recording that in the graph.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ingestion {

// When the document is a résumé, records its owner as a Person (the existing
// one when the name is known), AUTHOR_OF the file (0.9), and WORKS_FOR up to
// five organisations the text names. Failures go to stderr.
void link_resume_entities(const std::string& db_path, std::string_view file_path, std::string_view text);

// For tests: not for other modules.
namespace resume_detection {

// True when the file stem holds the whole word "resume" or "cv", or the text
// "curriculum vitae"; otherwise when the text holds at least two of the
// section phrases (experience, education, skills, employment history, work
// history, objective, professional summary, certifications).
bool looks_like_resume(std::string_view file_name, std::string_view text);

// True when `word` is one of the pieces of `text` cut at every character that
// is neither a letter nor a digit (byte-exact compare).
bool contains_word(std::string_view text, std::string_view word);

// The words of a token, cut where a lower-case letter meets an upper-case one
// ("LenaHoltCV" gives Lena, Holt, CV).
std::vector<std::string> split_words(std::string_view token);

// A name of 2 to 4 capitalised words from a file name that marks a résumé
// ("Lena_Holt_Resume_2024.pdf" gives "Lena Holt"), or nothing.
std::optional<std::string> name_from_filename(std::string_view file_name);

}  // namespace resume_detection

}  // namespace ingestion
