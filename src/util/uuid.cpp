/*
 * Makes random and name-based UUID texts; both kinds are built as 16 raw bytes and share one
 * lower-case formatter.
 */
#include "util/uuid.hpp"

#include <uuid/uuid.h>

#include "util/hash.hpp"

namespace util {

namespace {
std::string unparse(const uuid_t id) {
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}
}  // namespace

std::string uuid_v4() {
  auto bytes = random_bytes(16);
  uuid_t id;
  for (int i = 0; i < 16; ++i) id[i] = bytes[static_cast<std::size_t>(i)];
  // Byte 6 carries version 4 in its high half and byte 8 the variant in its top two bits: 0xFF
  // becomes 0x4F and 0xBF.
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
  return unparse(id);
}

std::optional<std::string> uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  std::string ns_text(namespace_uuid);
  uuid_t ns;
  if (uuid_parse(ns_text.c_str(), ns) != 0) return std::nullopt;
  uuid_t out;
  uuid_generate_sha1(out, ns, name.data(), name.size());
  return unparse(out);
}

}  // namespace util
