#pragma once
// Console lines of the system: every line starts with "[Velmorant] "; progress
// goes to standard output, failures and warnings to standard error. Lines from
// different threads never interleave.
#include <cstddef>
#include <string>
#include <string_view>

namespace util::console {

// Makes stdout and stderr line-buffered; called once at program start.
void init();

void out(std::string_view text);   // "[Velmorant] " + text + "\n" on stdout
void err(std::string_view text);   // "[Velmorant] " + text + "\n" on stderr

// Console lines and the trace log are plaintext outside the encrypted
// database, so a user's text (a search query) appears only as its start: the
// text when it has at most 40 bytes, else its first 40 bytes and "…".
std::string excerpt(std::string_view text);

}  // namespace util::console
