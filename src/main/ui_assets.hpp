#pragma once
// The web UI compiled into the program: the build output of ui/, each file
// stored brotli-compressed and decompressed when it is served.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/favicon.svg", "/assets/index-<hash>.js", ...
  std::string_view mime;
  std::span<const unsigned char> brotli;
  std::size_t size;  // decompressed
};

// The policy HTML documents are served with.
std::string_view embedded_content_security_policy();

const EmbeddedAsset* find_asset(std::string_view path);
// The first PNG image under /assets/: the application icon.
const EmbeddedAsset* app_icon_asset();
[[nodiscard]] std::expected<std::string, std::string> asset_body(const EmbeddedAsset& asset);

// For tests: not for other modules.
// Defined by the source generated from the UI build.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace app
