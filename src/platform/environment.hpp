#pragma once
// Reading the process environment.
#include <optional>
#include <string>

namespace platform {

// The variable's value when it is set and valid UTF-8 (an empty value counts).
std::optional<std::string> env_text(const char* name);

// The variable's value, bytes as given, when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace platform
