#pragma once
// Console lines of the system: every line starts with "[Velmorant] "; progress
// goes to standard output, failures and warnings to standard error. Lines from
// different threads never interleave.
#include <string_view>

namespace util::console {

// Makes stdout and stderr line-buffered; called once at program start.
void init();

void out(std::string_view text);   // "[Velmorant] " + text + "\n" on stdout
void err(std::string_view text);   // "[Velmorant] " + text + "\n" on stderr

}  // namespace util::console
