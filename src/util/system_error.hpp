#pragma once
// The system's text for an errno value ("No such file or directory").
#include <cerrno>
#include <string>

namespace util {

// The default reads errno at the call, so it is taken before anything else
// can change it.
std::string errno_text(int err = errno);

}  // namespace util
