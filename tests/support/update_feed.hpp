#pragma once
// A signed update feed of the test's own: minisign keys and signatures made by
// the minisign program, served by the loopback HTTPS server of https_server.hpp.
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/https_server.hpp"
#include "support/test_support.hpp"

namespace test_support {

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string key_line;  // base64 of the public-key file, as a trusted-keys line
};

inline MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run_or_throw("minisign -G -W -p '" + k.public_file.string() + "' -s '" + k.secret_file.string() + "'");
  k.key_line = base64(read_all(k.public_file));
  return k;
}

enum class SignatureKind { PreHashed, Legacy };

// The base64 text of a minisign signature of `content`, as the feed serves it.
inline std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& dir,
                                      const std::string& content, SignatureKind kind = SignatureKind::PreHashed) {
  static std::atomic<int> counter{0};
  const auto n = std::to_string(counter++);
  const auto message = dir / ("message-" + n);
  const auto sig = dir / ("message-" + n + ".minisig");
  std::ofstream(message, std::ios::binary) << content;
  run_or_throw(std::string("minisign -S ") + (kind == SignatureKind::Legacy ? "-l " : "") + "-s '" +
               key.secret_file.string() + "' -m '" + message.string() + "' -x '" + sig.string() + "' -t 'test notice'");
  return base64(read_all(sig));
}

}  // namespace test_support
