// The matrix's compact search against its scan of every exact row: the same
// rows, order and bit-identical similarities on random and adversarial rows
// and queries.
#include "db/search/vector_matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using db::vector_index::Match;
using db::vector_index::Matrix;
using Vec = std::vector<float>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Its multiples by whole numbers up to 127 are exact floats; their products are not.
constexpr float kCancellingScale = 1.0f + 0x1p-16f;

std::string describe(const std::vector<Match>& matches) {
  std::string out;
  for (const auto& m : matches) {
    out += std::to_string(m.rowid) + ":" + std::to_string(std::bit_cast<std::uint32_t>(m.similarity)) + " ";
  }
  return out;
}

// Row ids, order and similarity bits, for every threshold and limit given
// and for thresholds at and a step above similarities the rows have.
void expect_same(const Matrix& m, const Vec& query, std::vector<float> thresholds,
                 const std::vector<std::size_t>& limits, const std::string& what) {
  const auto all = m.exact_top(query, -1.0f, m.rows());
  for (std::size_t at : {std::size_t{0}, std::size_t{39}, all.size() / 2}) {
    if (at >= all.size()) continue;
    thresholds.push_back(all[at].similarity);
    thresholds.push_back(std::nextafter(all[at].similarity, 2.0f));
  }
  for (float threshold : thresholds) {
    for (std::size_t limit : limits) {
      const auto exact = m.exact_top(query, threshold, limit);
      const auto compact = m.top(query, threshold, limit);
      EXPECT_EQ(describe(compact), describe(exact))
          << what << ", threshold " << threshold << ", limit " << limit << ", " << exact.size() << " matches";
    }
  }
}

Vec gaussian(std::mt19937& rng, std::size_t dim, float sigma = 1.0f) {
  std::normal_distribution<float> normal(0.0f, sigma);
  Vec v(dim);
  for (auto& x : v) x = normal(rng);
  return v;
}

Vec near(std::mt19937& rng, const Vec& to, float noise) {
  Vec v = gaussian(rng, to.size(), noise);
  for (std::size_t d = 0; d < v.size(); ++d) v[d] += to[d];
  return v;
}

Vec scaled(Vec v, float factor) {
  for (auto& x : v) x *= factor;
  return v;
}

struct Fixture {
  const char* what;
  std::size_t dim;
  std::function<void(std::mt19937&, const Vec& query, Matrix&)> rows;
  std::function<Vec(std::mt19937&, std::size_t dim)> query = [](std::mt19937& rng, std::size_t dim) {
    return gaussian(rng, dim);
  };
};

class VectorMatrix : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { db::vector_index::use_plain_code_kernel(GetParam()); }
  void TearDown() override { db::vector_index::use_plain_code_kernel(false); }
};
INSTANTIATE_TEST_SUITE_P(Kernels, VectorMatrix, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Plain" : "Native"; });

TEST_P(VectorMatrix, CompactSearchAnswersAsTheFullScan) {
  const std::vector<float> thresholds = {-1.0f, 0.0f, 0.35f, 0.9f, 0.9999f};
  const std::vector<std::size_t> limits = {1, 3, 40, 100'000};
  const Fixture fixtures[] = {
      {"random rows and rows close to the query", 384,
       [](std::mt19937& rng, const Vec& q, Matrix& m) {
         for (int i = 0; i < 3000; ++i) m.append(i, i % 50 == 0 ? near(rng, q, 0.02f * (i % 7)) : gaussian(rng, 384));
       }},
      {"a length that is no multiple of the code width", 45,
       [](std::mt19937& rng, const Vec& q, Matrix& m) {
         for (int i = 0; i < 500; ++i) m.append(i, i % 3 == 0 ? near(rng, q, 0.5f) : gaussian(rng, 45));
       }},
      {"duplicates and near-ties: copies of the query, scaled, and a last bit apart", 384,
       [](std::mt19937&, const Vec& q, Matrix& m) {
         for (int i = 0; i < 200; ++i) {
           Vec v = scaled(q, i % 4 == 0 ? 1.0f : i % 4 == 1 ? 3.0f : 0.001f);
           if (i % 5 == 0) v[static_cast<std::size_t>(i) % v.size()] = std::nextafter(v[i % v.size()], kInf);
           m.append(i, v);
         }
       }},
      {"similarities a hair either side of the thresholds", 384,
       [](std::mt19937&, const Vec&, Matrix& m) {
         for (int i = 0; i < 400; ++i) {
           const float base = i % 2 ? 0.35f : 0.9f;
           const float cosine = base + static_cast<float>(i % 21 - 10) * 1e-7f;
           Vec v(384, 0.0f);
           v[0] = cosine;
           v[1] = std::sqrt(1.0f - cosine * cosine);
           m.append(i, v);
         }
       },
       [](std::mt19937&, std::size_t dim) {
         Vec v(dim, 0.0f);
         v[0] = 1.0f;
         return v;
       }},
      {"spiky rows: one large component hides small ones the codes round to zero", 384,
       [](std::mt19937& rng, const Vec&, Matrix& m) {
         std::uniform_real_distribution<float> small(0.0f, 0.0039f);
         for (int i = 0; i < 600; ++i) {
           Vec v(384);
           for (auto& x : v) x = small(rng);
           v[static_cast<std::size_t>(i) % 7] = 1.0f;
           m.append(i, v);
         }
       },
       [](std::mt19937&, std::size_t dim) {
         Vec v(dim, 1.0f);
         for (std::size_t d = 0; d < 7; ++d) v[d] = 0.0f;
         return v;
       }},
      {"a spiky query: its small components, which its codes round to zero, carry the rows' differences", 384,
       [](std::mt19937& rng, const Vec& q, Matrix& m) {
         std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
         for (int i = 0; i < 800; ++i) {
           const float along = 260.0f * static_cast<float>(i % 17) / 16.0f;
           Vec v(384);
           v[0] = unit(rng);
           for (std::size_t d = 1; d < v.size(); ++d) v[d] = q[d] * along;
           m.append(i, v);
         }
       },
       [](std::mt19937& rng, std::size_t dim) {
         std::uniform_real_distribution<float> hidden(-0.0038f, 0.0038f);
         Vec v(dim);
         for (auto& x : v) x = hidden(rng);
         v[0] = 1.0f;
         return v;
       }},
      {"rows the codes hold all but exactly, packed close: rounding of the sums decides", 384,
       [](std::mt19937& rng, const Vec& q, Matrix& m) {
         std::uniform_int_distribution<int> pick(0, 383);
         for (int i = 0; i < 3000; ++i) {
           Vec v = q;
           for (int k = 0; k < 3; ++k) {
             auto& x = v[static_cast<std::size_t>(pick(rng))];
             x = static_cast<float>(std::clamp(std::lround(x / 0.1f) + (k % 2 ? 1 : -1), -127L, 127L)) * 0.1f;
           }
           v[0] = 12.7f;
           m.append(i, v);
         }
       },
       [](std::mt19937& rng, std::size_t dim) {
         std::uniform_int_distribution<int> code(-127, 127);
         Vec v(dim);
         for (auto& x : v) x = static_cast<float>(code(rng)) * 0.1f;
         v[0] = 12.7f;
         return v;
       }},
      {"codes that hold rows and query exactly, with sums that cancel to about zero: only rounding ranks", 384,
       [](std::mt19937& rng, const Vec& q, Matrix& m) {
         // Pairs (i, j) set to (q_j, -q_i) with a random sign add nothing to the
         // exact dot product (j far from i, so the rounded sum does not step
         // straight back); a step on component 3 adds a little.
         std::bernoulli_distribution flip;
         for (int i = 0; i < 2000; ++i) {
           Vec v(384);
           for (std::size_t d = 0; d < 192; ++d) {
             const float sign = flip(rng) ? 1.0f : -1.0f;
             v[d] = sign * q[d + 192];
             v[d + 192] = -sign * q[d];
           }
           if (i % 4 == 0) v[3] += static_cast<float>(i % 3 - 1) * kCancellingScale;
           m.append(i, v);
         }
       },
       [](std::mt19937& rng, std::size_t dim) {
         std::uniform_int_distribution<int> code(-126, 126);
         Vec v(dim);
         for (auto& x : v) x = static_cast<float>(code(rng)) * kCancellingScale;
         v[0] = 127 * kCancellingScale;
         return v;
       }},
      {"zero, tiny, subnormal, huge and non-finite rows among ordinary ones", 384,
       [](std::mt19937& rng, const Vec& q, Matrix& m) {
         const Vec specials[] = {Vec(384, 0.0f),
                                 scaled(q, 1e-4f),   // squared norm near the floor
                                 scaled(q, 1e-30f),  // below it
                                 Vec(384, 1e-44f),   // subnormal
                                 scaled(q, 1e18f),   // a squared norm that overflows
                                 scaled(q, 1e17f),
                                 [&] { Vec v = q; v[3] = kNaN; return v; }(),
                                 [&] { Vec v = q; v[5] = kInf; return v; }(),
                                 [&] { Vec v(384, 0.0f); v[9] = -kInf; return v; }()};
         int id = 0;
         for (int round = 0; round < 20; ++round) {
           for (const auto& v : specials) m.append(id++, v);
           for (int i = 0; i < 30; ++i) m.append(id++, near(rng, q, 0.3f));
         }
       }},
      {"no rows at all", 384, [](std::mt19937&, const Vec&, Matrix&) {}},
  };
  for (const auto& f : fixtures) {
    std::mt19937 rng(1234);
    const Vec query = f.query(rng, f.dim);
    Matrix m(f.dim);
    f.rows(rng, query, m);
    expect_same(m, query, thresholds, limits, f.what);
    // Queries of their own: a row of the matrix, the query scaled far
    // down and up, zero, one with a component that is not finite.
    std::vector<std::pair<std::string, Vec>> queries = {
        {"query scaled down", scaled(query, 1e-18f)}, {"query scaled up", scaled(query, 1e17f)},
        {"zero query", Vec(f.dim, 0.0f)},          {"infinite component", [&] { Vec v = query; v[0] = kInf; return v; }()},
        {"random query", gaussian(rng, f.dim)}};
    for (const auto& [name, q] : queries) expect_same(m, q, thresholds, limits, std::string(f.what) + ", " + name);
  }
}

TEST_P(VectorMatrix, RowsAppendedAfterASearchAcrossSlabEndsAreFoundAlike) {
  std::mt19937 rng(99);
  const Vec query = gaussian(rng, 384);
  Matrix m(384);
  int id = 0;
  for (const int upto : {10, 4095, 4097, 9000}) {
    while (id < upto) {
      m.append(id, id % 37 == 0 ? near(rng, query, 0.05f * static_cast<float>(id % 5)) : gaussian(rng, 384));
      ++id;
    }
    expect_same(m, query, {0.0f, 0.35f}, {1, 40, 1000}, "after " + std::to_string(upto) + " rows");
  }
}

// Rows that share a direction, as sentence vectors do: most lie above the
// threshold, and slabs scanned on several threads cut by each other's best.
TEST_P(VectorMatrix, ManyRowsAboveTheThresholdOnSeveralThreads) {
  std::mt19937 rng(21);
  const Vec common = gaussian(rng, 384);
  auto shared = [&] {
    Vec v = gaussian(rng, 384);
    for (std::size_t d = 0; d < v.size(); ++d) v[d] += 1.2f * common[d];
    return v;
  };
  Matrix m(384);
  // Copies of one row, in every slab, tie with each other.
  for (int i = 0; i < 60'000; ++i) m.append(i, i % 3001 == 0 ? scaled(common, 2.0f) : shared());
  for (int k = 0; k < 3; ++k) expect_same(m, shared(), {0.35f, 0.5f}, {1, 40, 1000}, "query " + std::to_string(k));
}

// On rows unlike the query the compact copy settles almost every row, so the
// search reads only a few exact rows; a bound gone loose reads them all.
TEST_P(VectorMatrix, ReadsFewExactRowsWhenFewCanCount) {
  std::mt19937 rng(5);
  const Vec query = gaussian(rng, 384);
  Matrix m(384);
  for (int i = 0; i < 20'000; ++i) m.append(i, i % 1000 == 0 ? near(rng, query, 0.5f) : gaussian(rng, 384));
  std::size_t read = 0;
  const auto found = m.top(query, 0.35f, 40, &read);
  EXPECT_EQ(describe(found), describe(m.exact_top(query, 0.35f, 40)));
  EXPECT_EQ(found.size(), 20u);
  EXPECT_LT(read, 200u);
  // With many matches only those that can reach the best 40 are read.
  const auto best = m.top(query, -1.0f, 40, &read);
  EXPECT_EQ(describe(best), describe(m.exact_top(query, -1.0f, 40)));
  EXPECT_LT(read, 200u);
}

// The rows a matrix should hold, by row id, and a matrix loaded afresh from them.
Matrix fresh_load(const std::map<std::int64_t, Vec>& rows, std::size_t dim) {
  Matrix m(dim);
  for (const auto& [rowid, v] : rows) m.append(rowid, v);
  return m;
}

// A matrix changed step by step (rows erased, rows appended again out of row
// id order, row ids taken again, compacted) answers as a matrix loaded afresh
// from the rows left: the same ids, order and similarity bits, through the
// compact copy and the full scan alike.
TEST_P(VectorMatrix, MixedChangesAnswerAsAFreshLoad) {
  constexpr std::size_t kDim = 384;
  std::mt19937 rng(77);
  const Vec query = gaussian(rng, kDim);
  std::map<std::int64_t, Vec> rows;
  Matrix m(kDim);
  auto put = [&](std::int64_t rowid, Vec v) {
    m.append(rowid, v);
    rows[rowid] = std::move(v);
  };
  auto erase = [&](const std::set<std::int64_t>& ids) {
    std::size_t held = 0;
    for (auto id : ids) held += rows.erase(id);
    EXPECT_EQ(m.erase(ids), held);
  };
  auto some_ids = [&](std::size_t n) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, v] : rows) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize(std::min(n, ids.size()));
    return std::set<std::int64_t>(ids.begin(), ids.end());
  };
  // Rows near the query (many above the threshold), copies of it (ties), others.
  auto row = [&](std::int64_t id) {
    return id % 97 == 0 ? scaled(query, 2.0f) : id % 7 == 0 ? near(rng, query, 0.3f) : gaussian(rng, kDim);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a load of rows over several slabs", [&] { for (std::int64_t id = 1; id <= 5000; ++id) put(id, row(id)); }},
      {"rows erased in every slab", [&] { erase(some_ids(300)); }},
      {"rows updated: erased and appended again after the others",
       [&] {
         const auto ids = some_ids(200);
         erase(ids);
         for (auto id : ids) put(id, id % 2 ? scaled(query, 3.0f) : row(id + 1));
       }},
      {"the highest rows erased and their ids taken again",
       [&] {
         std::set<std::int64_t> top;
         for (auto it = rows.rbegin(); it != rows.rend() && top.size() < 50; ++it) top.insert(it->first);
         erase(top);
         for (auto id : top) put(id, row(id * 3));
       }},
      {"a quarter erased, then compacted",
       [&] {
         erase(some_ids(rows.size() / 4));
         m = m.compacted();
         EXPECT_EQ(m.erased(), 0u);
       }},
      {"rows appended after the compaction", [&] { for (std::int64_t id = 6000; id < 6100; ++id) put(id, row(id)); }},
      {"every row erased", [&] { erase(some_ids(rows.size())); }},
      {"rows appended to a matrix whose rows are all erased", [&] { for (std::int64_t id = 7; id < 40; ++id) put(id, row(id)); }},
  };
  for (const auto& step : steps) {
    step.change();
    ASSERT_EQ(m.rows(), rows.size()) << step.what;
    const Matrix fresh = fresh_load(rows, kDim);
    for (const float threshold : {-1.0f, 0.0f, 0.35f}) {
      for (const std::size_t limit : {std::size_t{1}, std::size_t{40}, std::size_t{10'000}}) {
        const auto want = describe(fresh.exact_top(query, threshold, limit));
        EXPECT_EQ(describe(m.top(query, threshold, limit)), want) << step.what << ", limit " << limit;
        EXPECT_EQ(describe(m.exact_top(query, threshold, limit)), want) << step.what << ", limit " << limit;
      }
    }
  }
}

// A search keeps reading the version it holds while a copy of it is changed
// (rows erased, appended into the slab both share, compacted) on another
// thread: every answer during the changes is the one from before them.
TEST_P(VectorMatrix, AVersionAnswersAsItWasWhileACopyChanges) {
  std::mt19937 rng(31);
  const Vec query = gaussian(rng, 384);
  Matrix held(384);
  for (int id = 0; id < 2500; ++id) held.append(id, id % 11 == 0 ? near(rng, query, 0.2f) : gaussian(rng, 384));
  const std::string want = describe(held.top(query, 0.0f, 40));
  const std::string want_all = describe(held.exact_top(query, -1.0f, 100'000));
  Matrix copy = held;

  std::promise<void> searching;
  std::atomic<bool> changed{false};
  std::vector<std::string> seen;
  std::thread search([&] {
    bool told = false;
    // At least one answer after the changes are done, besides those during them.
    for (bool last = false; !last;) {
      last = changed.load();
      seen.push_back(describe(held.top(query, 0.0f, 40)));
      seen.push_back(describe(held.exact_top(query, -1.0f, 100'000)));
      if (!told) {
        searching.set_value();
        told = true;
      }
    }
  });
  searching.get_future().wait();
  std::set<std::int64_t> gone;
  for (int id = 0; id < 2500; id += 3) gone.insert(id);
  copy.erase(gone);
  for (int id = 3000; id < 3200; ++id) copy.append(id, near(rng, query, 0.01f));
  copy = copy.compacted();
  changed.store(true);
  search.join();

  ASSERT_GE(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 ? want_all : want) << "answer " << i;
  EXPECT_EQ(held.rows(), 2500u);
  EXPECT_EQ(copy.rows(), 2500u - gone.size() + 200u);
  EXPECT_NE(describe(copy.top(query, 0.0f, 40)), want);
}

}  // namespace
