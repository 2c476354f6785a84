#pragma once
// The chunk vectors of one length, held in memory twice: as they are stored
// (single precision) and as a compact copy of one signed byte per component
// with a scale per row. A search reads the compact copy, bounds from it how
// far each row's exact similarity can lie from the estimate, and reads the
// exact row only where that bound lets it reach the best `limit`. The copy is
// read in two halves: the high four bits of every code settle most rows, the
// low four are read only for the rows those leave in doubt, so a search draws
// about an eighth of the exact matrix's bytes from memory.
// The answer is the one a scan of every exact row gives: the same rows, order
// and bit-identical similarities, as the rows it reads are scored by the very
// code the full scan uses and every row it skips provably ranks below them.
//
// The bound holds for any input: rows or queries with components that are
// not finite, too small to scale, or large enough to overflow a sum are read
// exactly.
//
// Memory per row: 4 bytes per component plus 12 (the exact rows, their row id
// and squared norm), and for the compact copy one byte per component (rounded
// up to 64) plus 24 — for 384 components 1,548 + 408 bytes, so the copy adds
// about 26% (41 MB at 100,000 rows, 122 MB at 300,000). Rows are taken 1,024
// at a time, in slabs; added rows never move the ones held.
//
// Versions: a copy of a matrix shares its slabs, and a slab is never changed
// once another version holds it (an append to a copy first copies the last
// slab when it is shared). So a search keeps reading the version it took while
// a newer one is made beside it. Rows removed (erase) stay in their slab,
// marked, and take no part in searches until compacted() leaves them out.
// Ties rank by row id, so a version with rows in another order answers alike.
//
// One thread changes a version; any number of searches may read it at once.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace db::vector_index {

inline constexpr float kNormFloor = 1.1920929e-7f;

// The cosine from its three single-precision sums; none when either squared
// norm is at or below the floor or the result is not a number.
inline std::optional<float> finish_cosine(float dot, float query_norm_sq, float row_norm_sq) {
  if (!(query_norm_sq > kNormFloor) || !(row_norm_sq > kNormFloor)) return std::nullopt;
  float sim = dot / std::sqrt(query_norm_sq) / std::sqrt(row_norm_sq);
  if (sim != sim) return std::nullopt;
  if (sim < -1.0f) sim = -1.0f;
  if (sim > 1.0f) sim = 1.0f;
  return sim;
}

struct Match {
  std::int64_t rowid = 0;
  float similarity = 0;
  bool operator==(const Match&) const = default;
};

class Matrix {
 public:
  explicit Matrix(std::size_t dim);

  // Rows are kept per vector length: `v` must have dim() components.
  void append(std::int64_t rowid, std::span<const float> v);
  // Takes the rows whose ids are in `rowids` out of searches; how many were held.
  template <typename Set>
  std::size_t erase(const Set& rowids) {
    std::size_t erased = 0;
    for (std::size_t row = 0; row < rows_; ++row) {
      if (!is_erased(row) && rowids.contains(rowid_at(row))) {
        mark_erased(row);
        ++erased;
      }
    }
    return erased;
  }
  // The rows not erased, in row id order, in fresh slabs.
  Matrix compacted() const;

  std::size_t dim() const { return dim_; }
  std::size_t rows() const { return rows_ - erased_; }  // those searched
  std::size_t erased() const { return erased_; }       // held until compacted
  std::size_t bytes() const;
  std::size_t compact_bytes() const;

  // The rows whose similarity to `query` (of dim() components) is at least
  // `threshold`, best first, ties in row order, at most `limit`: reading every
  // exact row.
  std::vector<Match> exact_top(std::span<const float> query, float threshold, std::size_t limit) const;
  // The same answer from the compact copy and the exact rows that can count;
  // `exact_rows_read`, when given, is set to how many exact rows were read.
  std::vector<Match> top(std::span<const float> query, float threshold, std::size_t limit,
                         std::size_t* exact_rows_read = nullptr) const;

 private:
  static constexpr std::size_t kRowsPerSlab = 1024;
  struct RowBound {
    float scale = 0;     // component ~ scale x code
    float residual = 0;  // at least the norm of (row - scale x codes); infinite: no bound, read exactly
    float norm = 0;      // at least the row's norm
    float spread = 0;    // at least the norm of (low halves of the codes - 7.5)
  };
  // The rows [k x kRowsPerSlab, (k + 1) x kRowsPerSlab): their components in
  // blocks of eight rows (component-major), their codes, and per row the id,
  // squared norm, bound and 1 / the single-precision root of the squared norm.
  // One mapping of its own per slab: a matrix loaded anew gives its pages
  // back to the system when the old one goes, where the allocator would keep
  // slabs of this size in its heap for the next ones.
  struct Slab {
    Slab(std::size_t dim, std::size_t plane_bytes);
    Slab(const Slab& other, std::size_t dim, std::size_t plane_bytes);
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    ~Slab();
    void* mapped = nullptr;
    std::size_t mapped_bytes = 0;
    float* values = nullptr;
    std::uint8_t* high = nullptr;
    std::uint8_t* low = nullptr;
    std::int64_t* rowids = nullptr;
    float* norms_sq = nullptr;
    RowBound* bounds = nullptr;
    double* inverse_roots = nullptr;
  };

  const Slab& slab_of(std::size_t row) const { return *slabs_[row / kRowsPerSlab]; }
  const float* block(std::size_t index) const;
  // A row's byte codes c, as two planes of four-bit codes: c >> 4, plus 8
  // (so from 0 to 15), and c & 15. A search reads the first plane of every
  // row and the second only of rows the first leaves in doubt.
  const std::uint8_t* high_codes(std::size_t row) const;
  const std::uint8_t* low_codes(std::size_t row) const;
  std::int64_t rowid_at(std::size_t row) const { return slab_of(row).rowids[row % kRowsPerSlab]; }
  float norm_sq_at(std::size_t row) const { return slab_of(row).norms_sq[row % kRowsPerSlab]; }
  bool is_erased(std::size_t row) const { return erased_ != 0 && (erased_bits_[row / 64] >> (row % 64) & 1) != 0; }
  void mark_erased(std::size_t row);

  std::size_t dim_;
  std::size_t coded_dim_;    // dim_ rounded up to whole 32-byte loads of four-bit codes
  std::size_t plane_bytes_;  // of a row, in each plane
  std::size_t rows_ = 0;     // erased ones included
  std::size_t erased_ = 0;
  std::vector<std::shared_ptr<Slab>> slabs_;
  std::vector<std::uint64_t> erased_bits_;  // of this version alone
};

// For tests: not for other modules.

// Scores the compact copy without AVX2 even where the processor has it (for
// tests of the path other processors take).
void use_plain_code_kernel(bool plain);

}  // namespace db::vector_index
