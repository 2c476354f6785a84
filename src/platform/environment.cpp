/*
 * Looks up environment variables and copies their values into owned strings, so a result stays
 * valid when the environment changes later.
 */
#include "platform/environment.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace platform {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace platform
