/*
 * Finds embedded UI files by scanning the asset table and unpacks them on request; the pointers
 * returned refer to table entries, not copies.
 */
#include "main/ui_assets.hpp"

#include <brotli/decode.h>

namespace app {

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

const EmbeddedAsset* app_icon_asset() {
  for (const auto& asset : embedded_assets()) {
    if (asset.path.starts_with("/assets/") && asset.path.ends_with(".png")) return &asset;
  }
  return nullptr;
}

namespace {

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data,
                                                          std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(data.size(), data.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer has exactly the recorded size, so a longer stream fails to decode and a shorter one
  // is caught by the count: 90 bytes for a recorded 100 is an error, not a short body.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size) {
    return std::unexpected(std::string("corrupt compressed asset"));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> asset_body(const EmbeddedAsset& asset) {
  return brotli_decompress(asset.brotli, asset.size);
}

}  // namespace app
