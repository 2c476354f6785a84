#include "util/blake3.hpp"

#include <gtest/gtest.h>

#include "util/hash.hpp"

namespace {

// Known digests, as b3sum prints them.
TEST(Blake3, MatchesReferenceDigestsWhetherFedWholeOrInPieces) {
  EXPECT_EQ(util::to_hex(util::blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(util::to_hex(util::blake3("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");

  // Past one 1 KiB chunk, so the tree mode is exercised; the split points
  // must not change the digest.
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  util::Blake3Hasher pieces;
  for (std::size_t at = 0; at < data.size(); at += 333) pieces.update(std::string_view(data).substr(at, 333));
  EXPECT_EQ(pieces.finalize(), util::blake3(data));
}

}  // namespace
