// Products and sums stay separate roundings, exactly as in the row-by-row
// cosine, whatever instructions the target offers; the bounds below count on it.
#pragma GCC optimize("fp-contract=off")

#include "db/search/vector_matrix.hpp"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <queue>
#include <system_error>
#include <thread>

#include "util/expected.hpp"
#include "util/mutex.hpp"

namespace db::vector_index {

namespace {

constexpr std::size_t kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
constexpr int kCodeMax = 127;
constexpr std::size_t kCodeAlign = 32;  // bytes of codes taken at once
constexpr double kUnit = 0x1p-24;         // single precision's unit roundoff
constexpr double kTinyProduct = 0x1p-149;  // the smallest step of a product that underflows
// Beyond this a sum of products could overflow single precision; such rows are read exactly.
constexpr double kLargestBoundedDot = 1e37;
constexpr std::size_t kLargestCodedDim = 100'000;

// The dot products of the query with the eight rows of one block (stored
// component-major), each summed in single precision in component order.
// Built for AVX2 as well (picked at load time where the processor has it);
// without FMA, so each product is rounded before it is added either way.
__attribute__((target_clones("avx2", "default"))) void block_dots(const float* block, std::size_t dim,
                                                                   const float* query, float* out) {
  Lanes dot = {};
  for (std::size_t d = 0; d < dim; ++d) {
    Lanes x;
    std::memcpy(&x, block + d * kLanes, sizeof x);
    const Lanes product = query[d] * x;
    dot = dot + product;
  }
  std::memcpy(out, &dot, sizeof dot);
}

// How many threads scan `rows`: one core cannot draw memory as fast as
// several, so a large matrix is scanned on up to kMaxThreads.
constexpr std::size_t kMaxThreads = 6;
constexpr std::size_t kRowsPerThread = 25'000;
// Rows a thread takes at a time.
constexpr std::size_t kRowsPerChunk = 4096;
std::size_t threads_for(std::size_t rows, std::size_t rows_per_thread) {
  // The count is read from the system's files on each call: once is enough.
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({kMaxThreads, cores, std::max<std::size_t>(1, rows / rows_per_thread)});
}

// Runs `scan(chunk, begin, end)` over `rows` in chunks of `chunk_rows`, which
// this thread and `threads` - 1 helpers take in turn. On a busy machine a
// helper may start late: the others take its share meanwhile, so a search
// never waits long on one held back.
std::size_t chunks_of(std::size_t rows, std::size_t chunk_rows) { return (rows + chunk_rows - 1) / chunk_rows; }
void in_chunks(std::size_t rows, std::size_t chunk_rows, std::size_t threads,
               const std::function<void(std::size_t, std::size_t, std::size_t)>& scan) {
  const std::size_t chunks = chunks_of(rows, chunk_rows);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      scan(chunk, chunk * chunk_rows, std::min(rows, (chunk + 1) * chunk_rows));
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min(threads, chunks); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others scan its share
    }
  }
  work();
  for (auto& t : helpers) t.join();
}

// Best first, ties by row id, cut at `limit`.
std::vector<Match> rank(std::vector<Match> matches, std::size_t limit) {
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.similarity > b.similarity || (a.similarity == b.similarity && a.rowid < b.rowid);
  });
  if (matches.size() > limit) matches.resize(limit);
  return matches;
}

float round_up_to_float(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

float squared_norm(std::span<const float> v) {
  float ss = 0.0f;
  for (float x : v) ss += x * x;
  return ss;
}

__attribute__((target("avx2"))) inline __m256i load(const std::int8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) inline int sum_lanes(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Adds to `acc` the products of the 64 four-bit codes in 32 bytes of a row
// (components j in the low halves, j + 32 in the high ones) with the query's
// byte codes of those components: unsigned by signed bytes, at most
// 4 x 15 x 127 in a 16-bit sum.
__attribute__((target("avx2"))) inline __m256i add_nibble_products(__m256i acc, const std::uint8_t* row,
                                                                     __m256i q_low, __m256i q_high) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i low = _mm256_and_si256(v, mask);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(low, q_low), _mm256_maddubs_epi16(high, q_high));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(sums, _mm256_set1_epi16(1)));
}

// The dot products of the four-bit codes of `count` rows (`stride` bytes
// apart) with the query's byte codes. Exact in 32-bit integers.
__attribute__((target("avx2"))) void nibble_dots_avx2(const std::uint8_t* rows, std::size_t count,
                                                       std::size_t stride, const std::int8_t* query,
                                                       std::int32_t* out) {
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const std::uint8_t* row = rows + r * stride;
    // Asked for two steps ahead, the rows come while these are summed (a
    // prefetch past the end of the slab is a hint, never a fault).
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(row) + 8 * stride;
    for (std::size_t k = 0; k < 4 * stride; k += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + k), _MM_HINT_T0);
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t j = 0; j < stride; j += kCodeAlign) {
      const __m256i q_low = load(query + 2 * j), q_high = load(query + 2 * j + kCodeAlign);
      a0 = add_nibble_products(a0, row + j, q_low, q_high);
      a1 = add_nibble_products(a1, row + stride + j, q_low, q_high);
      a2 = add_nibble_products(a2, row + 2 * stride + j, q_low, q_high);
      a3 = add_nibble_products(a3, row + 3 * stride + j, q_low, q_high);
    }
    out[r] = sum_lanes(a0);
    out[r + 1] = sum_lanes(a1);
    out[r + 2] = sum_lanes(a2);
    out[r + 3] = sum_lanes(a3);
  }
  for (; r < count; ++r) {
    __m256i a = _mm256_setzero_si256();
    for (std::size_t j = 0; j < stride; j += kCodeAlign) {
      a = add_nibble_products(a, rows + r * stride + j, load(query + 2 * j), load(query + 2 * j + kCodeAlign));
    }
    out[r] = sum_lanes(a);
  }
}

void nibble_dots_plain(const std::uint8_t* rows, std::size_t count, std::size_t stride, const std::int8_t* query,
                       std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) {
    std::int32_t dot = 0;
    for (std::size_t j = 0; j < stride; ++j) {
      const std::uint8_t byte = rows[r * stride + j];
      const std::size_t low = j / kCodeAlign * 2 * kCodeAlign + j % kCodeAlign;
      dot += (byte & 0x0f) * query[low] + (byte >> 4) * query[low + kCodeAlign];
    }
    out[r] = dot;
  }
}

// Where component `d` sits among a row's four-bit codes: its byte, and
// whether in the high half.
std::pair<std::size_t, bool> nibble_of(std::size_t d) {
  return {d / (2 * kCodeAlign) * kCodeAlign + d % kCodeAlign, d % (2 * kCodeAlign) >= kCodeAlign};
}

bool avx2_present() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
std::atomic<bool> g_avx2{avx2_present()};

// The query as codes, with the bounds the estimate needs.
struct CodedQuery {
  std::vector<std::int8_t> codes;
  double scale = 0;       // component ~ scale x code
  double norm = 0;        // at least the query's norm
  double residual = 0;    // at least the norm of (query - scale x codes)
  double code_sum = 0;    // of the codes
  double code_norm = 0;   // at least the codes' norm
};

// Codes of a vector whose components are finite and not all zero: the largest
// magnitude maps to 127. Returns the scale and the norms (in double precision,
// a hair above the exact values) of the vector and of what the codes miss.
struct Coding {
  double scale, norm, residual;
};
Coding code_vector(std::span<const float> v, double scale, std::int8_t* codes) {
  double norm_sq = 0, residual_sq = 0;
  for (std::size_t d = 0; d < v.size(); ++d) {
    const double x = v[d];
    const double code = std::clamp(std::nearbyint(x / scale), double{-kCodeMax}, double{kCodeMax});
    codes[d] = static_cast<std::int8_t>(code);
    const double miss = x - scale * code;
    norm_sq += x * x;
    residual_sq += miss * miss;
  }
  // The relative and absolute slack outweighs every rounding of the double sums.
  const double norm = std::sqrt(norm_sq) * (1 + 1e-12);
  return {scale, norm, std::sqrt(residual_sq) * (1 + 1e-12) + norm * 1e-12};
}

}  // namespace

Matrix::Matrix(std::size_t dim)
    : dim_(dim), coded_dim_((dim + 2 * kCodeAlign - 1) / (2 * kCodeAlign) * (2 * kCodeAlign)),
      plane_bytes_(coded_dim_ / 2) {
  VERIFY(dim > 0, "a matrix of vectors without components");
}

namespace {

// Every round of the reader copies the matrix's last slab (the published
// version shares it) and lets go of the one before: a few mappings given back
// are kept for the next, since unmapping stops every thread of the process to
// drop the pages from its address map. Past those, they go back to the system.
constexpr std::size_t kMappingsKept = 8;
struct KeptMappings {
  util::Mutex mutex;
  std::vector<std::pair<void*, std::size_t>> mappings GUARDED_BY(mutex);
};
// Never destroyed: matrices held by other static objects give theirs back at exit.
KeptMappings& kept_mappings() {
  static auto* kept = new KeptMappings;
  return *kept;
}

// A zeroed mapping of `bytes`.
void* take_mapping(std::size_t bytes) {
  void* kept = nullptr;
  {
    auto& k = kept_mappings();
    util::MutexLock lock(k.mutex);
    auto it = std::find_if(k.mappings.begin(), k.mappings.end(), [&](const auto& m) { return m.second == bytes; });
    if (it != k.mappings.end()) {
      kept = it->first;
      k.mappings.erase(it);
    }
  }
  if (kept) {
    std::memset(kept, 0, bytes);
    return kept;
  }
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return mapped;
}

void give_back_mapping(void* mapped, std::size_t bytes) {
  {
    auto& k = kept_mappings();
    util::MutexLock lock(k.mutex);
    if (k.mappings.size() < kMappingsKept) {
      k.mappings.emplace_back(mapped, bytes);
      return;
    }
  }
  ::munmap(mapped, bytes);
}

}  // namespace

// Zeroed: the lanes of a block's missing rows are scanned
// too, and codes are put in by halves.
Matrix::Slab::Slab(std::size_t dim, std::size_t plane_bytes) {
  constexpr std::size_t kAlign = 64;
  std::size_t at = 0;
  auto place = [&](std::size_t bytes) {
    const std::size_t offset = at;
    at = (at + bytes + kAlign - 1) / kAlign * kAlign;
    return offset;
  };
  const std::size_t values_at = place(kRowsPerSlab * dim * sizeof(float));
  const std::size_t high_at = place(kRowsPerSlab * plane_bytes);
  const std::size_t low_at = place(kRowsPerSlab * plane_bytes);
  const std::size_t rowids_at = place(kRowsPerSlab * sizeof(std::int64_t));
  const std::size_t norms_at = place(kRowsPerSlab * sizeof(float));
  const std::size_t bounds_at = place(kRowsPerSlab * sizeof(RowBound));
  const std::size_t roots_at = place(kRowsPerSlab * sizeof(double));
  mapped_bytes = at;
  mapped = take_mapping(mapped_bytes);
  auto* base = static_cast<std::uint8_t*>(mapped);
  values = reinterpret_cast<float*>(base + values_at);
  high = base + high_at;
  low = base + low_at;
  rowids = reinterpret_cast<std::int64_t*>(base + rowids_at);
  norms_sq = reinterpret_cast<float*>(base + norms_at);
  bounds = new (base + bounds_at) RowBound[kRowsPerSlab];
  inverse_roots = reinterpret_cast<double*>(base + roots_at);
}

Matrix::Slab::Slab(const Slab& other, std::size_t dim, std::size_t plane_bytes) : Slab(dim, plane_bytes) {
  std::memcpy(mapped, other.mapped, mapped_bytes);
}

Matrix::Slab::~Slab() { give_back_mapping(mapped, mapped_bytes); }

const float* Matrix::block(std::size_t index) const {
  constexpr std::size_t kBlocksPerSlab = kRowsPerSlab / kLanes;
  return slabs_[index / kBlocksPerSlab]->values + (index % kBlocksPerSlab) * dim_ * kLanes;
}

const std::uint8_t* Matrix::high_codes(std::size_t row) const {
  return slab_of(row).high + (row % kRowsPerSlab) * plane_bytes_;
}

const std::uint8_t* Matrix::low_codes(std::size_t row) const {
  return slab_of(row).low + (row % kRowsPerSlab) * plane_bytes_;
}

void Matrix::mark_erased(std::size_t row) {
  if (erased_bits_.size() * 64 < rows_) erased_bits_.resize((rows_ + 63) / 64, 0);
  erased_bits_[row / 64] |= std::uint64_t{1} << (row % 64);
  ++erased_;
}

Matrix Matrix::compacted() const {
  std::vector<std::pair<std::int64_t, std::size_t>> live;
  live.reserve(rows());
  for (std::size_t row = 0; row < rows_; ++row) {
    if (!is_erased(row)) live.emplace_back(rowid_at(row), row);
  }
  std::sort(live.begin(), live.end());
  Matrix out(dim_);
  std::vector<float> v(dim_);
  for (const auto& [rowid, row] : live) {
    const float* at = block(row / kLanes) + row % kLanes;
    for (std::size_t d = 0; d < dim_; ++d) v[d] = at[d * kLanes];
    out.append(rowid, v);
  }
  return out;
}

void Matrix::append(std::int64_t rowid, std::span<const float> v) {
  // A longer vector would write into the next block.
  VERIFY(v.size() == dim_, "vector appended to a matrix of another length");
  const std::size_t row = rows_;
  if (row % kRowsPerSlab == 0) {
    slabs_.push_back(std::make_shared<Slab>(dim_, plane_bytes_));
  } else if (slabs_.back().use_count() > 1) {
    // Another version reads this slab: the rows go into a copy of it.
    slabs_.back() = std::make_shared<Slab>(*slabs_.back(), dim_, plane_bytes_);
  }
  Slab& slab = *slabs_.back();
  float* block = slab.values + (row % kRowsPerSlab) / kLanes * dim_ * kLanes;
  for (std::size_t d = 0; d < dim_; ++d) block[d * kLanes + row % kLanes] = v[d];
  const float norm_sq = squared_norm(v);

  RowBound bound{0, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 0};
  double largest = 0;
  bool finite = std::isfinite(norm_sq);
  for (float x : v) {
    finite = finite && std::isfinite(x);
    largest = std::max(largest, static_cast<double>(std::fabs(x)));
  }
  // Codes of zero (and so 8 in the high plane) where the row keeps no bound
  // and past its last component, which the query's zero codes leave out.
  std::vector<std::int8_t> codes(coded_dim_, 0);
  // A row whose scale would fall below the normal range keeps no bound and is
  // read exactly (with so small a norm it never matches anyway).
  const float scale = static_cast<float>(largest / kCodeMax);
  if (finite && scale >= FLT_MIN) {
    const Coding coding = code_vector(v, scale, codes.data());
    double spread_sq = 0;
    for (std::size_t d = 0; d < dim_; ++d) spread_sq += ((codes[d] & 0x0f) - 7.5) * ((codes[d] & 0x0f) - 7.5);
    bound = {scale, round_up_to_float(coding.residual), round_up_to_float(coding.norm),
             round_up_to_float(std::sqrt(spread_sq) * (1 + 1e-12))};
  }
  std::uint8_t* high = slab.high + (row % kRowsPerSlab) * plane_bytes_;
  std::uint8_t* low = slab.low + (row % kRowsPerSlab) * plane_bytes_;
  for (std::size_t d = 0; d < coded_dim_; ++d) {
    const auto [byte, upper_half] = nibble_of(d);
    const int shift = upper_half ? 4 : 0;
    high[byte] |= static_cast<std::uint8_t>(((codes[d] >> 4) + 8) << shift);
    low[byte] |= static_cast<std::uint8_t>((codes[d] & 0x0f) << shift);
  }
  const std::size_t at = row % kRowsPerSlab;
  slab.rowids[at] = rowid;
  slab.norms_sq[at] = norm_sq;
  slab.bounds[at] = bound;
  slab.inverse_roots[at] = 1.0 / static_cast<double>(std::sqrt(norm_sq));
  ++rows_;
  // Marks, once there are any, cover every row.
  if (!erased_bits_.empty() && erased_bits_.size() * 64 < rows_) erased_bits_.push_back(0);
}

std::size_t Matrix::compact_bytes() const {
  return slabs_.size() * kRowsPerSlab * (2 * plane_bytes_ + sizeof(RowBound) + sizeof(double));
}

std::size_t Matrix::bytes() const {
  return slabs_.size() * kRowsPerSlab * (dim_ * sizeof(float) + sizeof(std::int64_t) + sizeof(float)) +
         erased_bits_.capacity() * sizeof(std::uint64_t) + compact_bytes();
}

std::vector<Match> Matrix::exact_top(std::span<const float> query, float threshold, std::size_t limit) const {
  VERIFY(query.size() == dim_, "query scanned against a matrix of another length");
  const float query_norm_sq = squared_norm(query);
  std::vector<std::vector<Match>> found(chunks_of(rows_, kRowsPerChunk));
  in_chunks(rows_, kRowsPerChunk, threads_for(rows_, kRowsPerThread), [&](std::size_t chunk, std::size_t begin,
                                                                         std::size_t end) {
    float dots[kLanes];
    for (std::size_t first = begin; first < end; first += kLanes) {
      block_dots(block(first / kLanes), dim_, query.data(), dots);
      for (std::size_t lane = 0; lane < std::min(kLanes, end - first); ++lane) {
        if (is_erased(first + lane)) continue;
        const auto sim = finish_cosine(dots[lane], query_norm_sq, norm_sq_at(first + lane));
        if (sim && *sim >= threshold) found[chunk].push_back({rowid_at(first + lane), *sim});
      }
    }
  });
  std::vector<Match> matches;
  for (auto& f : found) matches.insert(matches.end(), f.begin(), f.end());
  return rank(std::move(matches), limit);
}

std::vector<Match> Matrix::top(std::span<const float> query, float threshold, std::size_t limit,
                               std::size_t* exact_rows_read) const {
  VERIFY(query.size() == dim_, "query scanned against a matrix of another length");
  if (exact_rows_read) *exact_rows_read = 0;
  const float query_norm_sq = squared_norm(query);
  // No row can match a query without a norm.
  if (!(query_norm_sq > kNormFloor) || limit == 0 || rows() == 0) return {};
  double largest = 0;
  bool finite = std::isfinite(query_norm_sq);
  for (float x : query) {
    finite = finite && std::isfinite(x);
    largest = std::max(largest, static_cast<double>(std::fabs(x)));
  }
  // The rounding bound below wants dim x unit roundoff well under 1, and the
  // code products must fit in 32 bits.
  if (!finite || dim_ > kLargestCodedDim) {
    if (exact_rows_read) *exact_rows_read = rows();
    return exact_top(query, threshold, limit);
  }
  CodedQuery q;
  q.codes.assign(coded_dim_, 0);
  const Coding coding = code_vector(query, largest / kCodeMax, q.codes.data());
  q.scale = coding.scale;
  q.norm = coding.norm;
  q.residual = coding.residual;
  double code_norm_sq = 0;
  for (std::int8_t c : q.codes) {
    q.code_sum += c;
    code_norm_sq += c * c;
  }
  q.code_norm = std::sqrt(code_norm_sq) * (1 + 1e-12);

  // The exact similarity is fl(fl(dot / a) / b), a and b the single-precision
  // roots of the squared norms, with dot the single-precision sum. Relative to
  // dot / (a b) the two divisions move it by less than 2.01 units of single
  // rounding of |dot|; 4 units also cover the double arithmetic here.
  const double inverse_query_root = 1.0 / static_cast<double>(std::sqrt(query_norm_sq));
  const double summing = 1.01 * static_cast<double>(dim_ + 1) * kUnit;
  const double underflow = static_cast<double>(dim_) * kTinyProduct;
  struct Bounds {
    double lower, upper;  // of the exact similarity
  };
  // With p.c within `code_error` of `code_estimate`:
  // dot = q.x; with x = s c + r and q = t p + p': q.x = s t (p.c) + p'.(s c) + q.r,
  // and the single-precision sum lies within `summing` |q||x| of q.x.
  auto bounds_of = [&](std::size_t row, double code_estimate, double code_error) {
    const Slab& slab = slab_of(row);
    const RowBound& b = slab.bounds[row % kRowsPerSlab];
    const double norm = b.norm, residual = b.residual;
    const double code_scale = q.scale * b.scale;
    const double estimate = code_scale * code_estimate;
    const double error = (q.norm * residual + q.residual * (norm + residual) + summing * q.norm * norm + underflow +
                          code_scale * code_error) *
                             (1 + 1e-12) +
                         std::fabs(estimate) * 1e-15;
    const double high = estimate + error, low = estimate - error;
    const double slack = 4 * kUnit * std::max(std::fabs(high), std::fabs(low));
    const double scale = inverse_query_root * slab.inverse_roots[row % kRowsPerSlab];
    return Bounds{std::min((low - slack) * scale, 1.0), std::max((high + slack) * scale, -1.0)};
  };
  struct Candidate {
    std::uint32_t row;
    Bounds bounds;
  };
  constexpr std::size_t kRowsPerStep = 256;
  std::vector<std::vector<Candidate>> found(chunks_of(rows_, kRowsPerChunk));
  std::atomic<double> shared_cut{threshold};
  const auto nibble_dots = g_avx2.load(std::memory_order_relaxed) ? nibble_dots_avx2 : nibble_dots_plain;
  in_chunks(rows_, kRowsPerChunk, threads_for(rows_, kRowsPerThread), [&](std::size_t chunk, std::size_t begin,
                                                                         std::size_t end) {
    // The lower bounds of the best `limit` rows of this chunk that surely
    // match: once there are `limit`, the least of them is a cut no row below
    // can reach the answer from, here or in any other chunk.
    std::priority_queue<double, std::vector<double>, std::greater<double>> best;
    auto cut = [&] { return shared_cut.load(std::memory_order_relaxed); };
    auto raise_cut = [&] {
      if (best.size() < limit) return;
      double seen = shared_cut.load(std::memory_order_relaxed);
      while (best.top() > seen && !shared_cut.compare_exchange_weak(seen, best.top(), std::memory_order_relaxed)) {
      }
    };
    std::int32_t high_dots[kRowsPerStep];
    auto& out = found[chunk];
    for (std::size_t first = begin; first < end;) {
      // A step never crosses the end of a slab: its rows lie one after another.
      const std::size_t count = std::min({kRowsPerStep, end - first, kRowsPerSlab - first % kRowsPerSlab});
      nibble_dots(high_codes(first), count, plane_bytes_, q.codes.data(), high_dots);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t row = first + i;
        if (is_erased(row)) continue;
        const Slab& slab = slab_of(row);
        if (!(slab.norms_sq[row % kRowsPerSlab] > kNormFloor)) continue;  // never a match
        const RowBound& b = slab.bounds[row % kRowsPerSlab];
        if (!(q.norm * b.norm <= kLargestBoundedDot)) {  // also: no bound kept for the row
          out.push_back({static_cast<std::uint32_t>(row), {-HUGE_VAL, HUGE_VAL}});
          continue;
        }
        // p.c = 16 (p.h) + p.l with h the high codes less 8 and l the low
        // codes, from 0 to 15: p.l = 7.5 sum(p) + p.(l - 7.5).
        const double high_part = 16.0 * (high_dots[i] - 8.0 * q.code_sum);
        if (!(bounds_of(row, high_part + 7.5 * q.code_sum, q.code_norm * b.spread).upper >= cut())) continue;
        std::int32_t low_dot = 0;
        nibble_dots(low_codes(row), 1, plane_bytes_, q.codes.data(), &low_dot);
        const Bounds bounds = bounds_of(row, high_part + low_dot, 0);
        if (!(bounds.upper >= cut())) continue;
        out.push_back({static_cast<std::uint32_t>(row), bounds});
        if (bounds.lower >= threshold) {
          best.push(bounds.lower);
          if (best.size() > limit) best.pop();
          raise_cut();
        }
      }
      first += count;
    }
  });
  std::vector<Candidate> candidates;
  for (auto& f : found) candidates.insert(candidates.end(), f.begin(), f.end());

  // When `limit` rows surely match with at least `cut`, the limit-th best
  // similarity is at least `cut`: a row that cannot reach it ranks below all
  // of those and never ties with them.
  double cut = shared_cut.load(std::memory_order_relaxed);
  std::vector<double> sure;
  for (const auto& c : candidates) {
    if (c.bounds.lower >= threshold) sure.push_back(c.bounds.lower);
  }
  if (sure.size() >= limit) {
    std::nth_element(sure.begin(), sure.begin() + static_cast<std::ptrdiff_t>(limit - 1), sure.end(),
                     std::greater<double>());
    cut = std::max(cut, sure[limit - 1]);
  }

  // The rows that can count, scored by the full scan's own code, in row order.
  std::vector<Match> matches;
  std::size_t scored_block = std::numeric_limits<std::size_t>::max();
  float dots[kLanes];
  std::size_t read = 0;
  for (const auto& c : candidates) {
    if (!(c.bounds.upper >= cut)) continue;
    const std::size_t row = c.row;
    if (row / kLanes != scored_block) {
      scored_block = row / kLanes;
      block_dots(block(scored_block), dim_, query.data(), dots);
    }
    ++read;
    const auto sim = finish_cosine(dots[row % kLanes], query_norm_sq, norm_sq_at(row));
    if (sim && *sim >= threshold) matches.push_back({rowid_at(row), *sim});
  }
  if (exact_rows_read) *exact_rows_read = read;
  return rank(std::move(matches), limit);
}

void use_plain_code_kernel(bool plain) {
  g_avx2.store(!plain && avx2_present(), std::memory_order_relaxed);
}

}  // namespace db::vector_index
