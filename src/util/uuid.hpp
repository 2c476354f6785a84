#pragma once
// UUIDs in lower-case hyphenated form (8-4-4-4-12).
#include <optional>
#include <string>
#include <string_view>

namespace util {

std::string uuid_v4();
// Name-based (SHA-1) UUID. `namespace_uuid` is a UUID text; nothing when it is not one.
std::optional<std::string> uuid_v5(std::string_view namespace_uuid, std::string_view name);

// For tests: not for other modules.
inline constexpr std::string_view kUuidNamespaceDns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

}  // namespace util
