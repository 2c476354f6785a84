/*
 * Copies the C library's message for an errno number into a string.
 */
#include "util/system_error.hpp"

#include <cstring>

namespace util {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace util
