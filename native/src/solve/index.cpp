// Canonical star triangles, their filing keys, and the catalogue triangle index with its
// process-wide cache. Angles in degrees.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "astro/astro.hpp"
#include "platform/numbers.hpp"
#include "solve/solver.hpp"

namespace solve {

namespace {
// Turns triples of star directions into triangles described independently of vertex order, and
// files them under a packed key of side ratios and size, so that triangles of similar shape and
// size share a bucket. Building an index first lists the neighbours of each star, then forms
// triangles from pairs in those lists in parallel, and merges them sequentially to keep the
// numbering repeatable. Finished indexes are held as shared pointers in one mutex-guarded cache,
// which callers reach through a lookup that builds on a miss.
constexpr double kLn112 = 0.11332868530700327;
using astro::kDeg;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }
}  // namespace

// Taking atan2 of the cross product's length and the dot product keeps precision for tiny angles,
// where acos of a value near 1 loses it. Vector lengths cancel, so the inputs need not be exactly
// unit.
double angle_deg(const Vec3& a, const Vec3& b) {
  const Vec3 c = cross(a, b);
  return std::atan2(std::sqrt(dot(c, c)), dot(a, b)) / kDeg;
}

std::optional<CanonicalTriangle> canonical_triangle(const Vec3& p0, const Vec3& p1, const Vec3& p2,
                                                    const std::array<std::uint32_t, 3>& ids) {
  // Side opposite vertex v; equal sides keep the lower vertex first.
  std::array<std::pair<double, int>, 3> s{{{angle_deg(p1, p2), 0}, {angle_deg(p0, p2), 1}, {angle_deg(p0, p1), 2}}};
  std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const double l = s[0].first, m = s[1].first, sh = s[2].first;
  // Written as a negated comparison so that a NaN side is refused as well.
  if (!(sh >= 0.5)) return std::nullopt;
  if (sh / l < 0.15) return std::nullopt;
  // Refuses nearly collinear triples: sides 10, 6 and 4.1 fail because 10 exceeds 0.98 * 10.1 =
  // 9.898.
  if (l >= 0.98 * (m + sh)) return std::nullopt;
  // Nearly equal sides are refused because a small measuring error could swap their order, and
  // with it the order of the ids. Sides 10 and 9.95 differ by only 0.005 of the longest.
  if ((l - m) / l < 0.01) return std::nullopt;
  if ((m - sh) / l < 0.01) return std::nullopt;
  const Vec3* p[3] = {&p0, &p1, &p2};
  CanonicalTriangle t;
  t.long_deg = l;
  t.mid_deg = m;
  t.short_deg = sh;
  // Ids follow the sides: the first star lies opposite the longest side, the last opposite the
  // shortest.
  t.ids = {ids[s[0].second], ids[s[1].second], ids[s[2].second]};
  // The sign of the triple product, taken in canonical vertex order, tells a triangle from its
  // mirror image, which has the same sides and therefore the same key.
  const double triple = dot(*p[s[0].second], cross(*p[s[1].second], *p[s[2].second]));
  t.handedness = triple >= 0 ? 1 : -1;
  return t;
}

// Ratios are binned linearly and the longest side logarithmically, so one scale bin spans a factor
// of 1.12 at any size. Sides 10, 8.1 and 5.14 give 0.81 / 0.008 = 101.25, bin 101; 0.514 / 0.008 =
// 64.25, bin 64; and ln 10 / 0.11333 = 20.3, bin 20. A longest side below one degree gives a scale
// bin of zero or less.
WideKey triangle_key_wide(double long_deg, double mid_deg, double short_deg) {
  WideKey k;
  k.mid_bin = clamp64(hc::saturate_cast<std::int64_t>(mid_deg / long_deg / 0.008), 0, 65535);
  k.short_bin = clamp64(hc::saturate_cast<std::int64_t>(short_deg / long_deg / 0.008), 0, 65535);
  k.scale_bin = clamp64(hc::saturate_cast<std::int64_t>(std::round(std::log(long_deg) / kLn112)), -32768, 32767);
  return k;
}

// An out-of-range bin yields nothing instead of wrapping: a mid_bin of -1 would otherwise become
// 65535 and name an unrelated bucket.
std::optional<TriangleKey> narrow_key(const WideKey& k) {
  if (k.mid_bin < 0 || k.mid_bin > 65535 || k.short_bin < 0 || k.short_bin > 65535 || k.scale_bin < -32768 ||
      k.scale_bin > 32767)
    return std::nullopt;
  return TriangleKey{static_cast<std::uint16_t>(k.mid_bin), static_cast<std::uint16_t>(k.short_bin),
                     static_cast<std::int16_t>(k.scale_bin)};
}

TriangleKey triangle_key(double long_deg, double mid_deg, double short_deg) {
  // The dereference always finds a value, since the wide key is clamped to the very ranges
  // narrow_key accepts.
  return *narrow_key(triangle_key_wide(long_deg, mid_deg, short_deg));
}

std::uint64_t pack_key(const TriangleKey& k) {
  // The signed scale bin goes through uint16 first; widened directly, -1 would sign-extend and
  // overwrite the two ratio fields above it.
  return (std::uint64_t(k.mid_bin) << 32) | (std::uint64_t(k.short_bin) << 16) |
         std::uint64_t(static_cast<std::uint16_t>(k.scale_bin));
}

// The returned list belongs to the index, so it must not be used after the index is gone. Null
// means no triangle has this key.
const std::vector<std::uint32_t>* PatternIndex::find(const TriangleKey& k) const {
  auto it = map.find(pack_key(k));
  return it == map.end() ? nullptr : &it->second;
}

std::vector<std::vector<std::uint32_t>> catalogue_neighbours(const astro::StarCatalogue& cat, std::uint64_t n_cat,
                                                             double max_side_deg, double min_sep_deg) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n_cat, cat.stars.size()));
  std::vector<std::vector<std::uint32_t>> out(n);
  // Dot-product bounds with a margin far above rounding: only pairs near the window edges get
  // the exact angle, so the selection is the angle rule's.
  const double cos_far = std::cos(std::min(max_side_deg, 180.0) * kDeg) - 1e-9;
  const double cos_near = std::cos(std::max(min_sep_deg, 0.0) * kDeg) + 1e-9;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const Vec3 a = star_vec(cat.stars[i]);
      auto& list = out[i];
      // Stars are tried in catalogue order and the list stops at the cap, so each list is
      // ascending and keeps the lowest indices, not the closest stars. The relation can therefore
      // be one-sided: a may list b while b's full list lacks a.
      for (std::size_t j = 0; j < n && list.size() < kMaxNeighbours; ++j) {
        if (j == i) continue;
        const Vec3 b = star_vec(cat.stars[j]);
        const double d = dot(a, b);
        if (d < cos_far || d > cos_near) continue;
        const double ang = angle_deg(a, b);
        if (ang >= min_sep_deg && ang <= max_side_deg) list.push_back(static_cast<std::uint32_t>(j));
      }
    }
  });
  return out;
}

std::shared_ptr<const PatternIndex> build_pattern_index(std::uint64_t n_cat, double max_side_deg, double min_sep_deg) {
  const auto& cat = astro::star_catalogue();
  auto idx = std::make_shared<PatternIndex>();
  const auto nb = catalogue_neighbours(cat, n_cat, max_side_deg, min_sep_deg);
  const std::size_t n = nb.size();
  // In the sequential walk (stars in order, pairs p < q) a triple is met first from its lowest
  // member whose neighbour list holds the other two; stars are walked in parallel and each
  // skips the triples an earlier star meets, so the result is the sequential one.
  auto holds = [&](std::uint32_t owner, std::uint32_t x) {
    const auto& l = nb[owner];
    return std::find(l.begin(), l.end(), x) != l.end();
  };
  struct Found {
    PatternTriangle t;
    std::uint64_t key;
  };
  // Each task writes only the slots of its own stars, so no lock is needed.
  std::vector<std::vector<Found>> per_star(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t ai = r.begin(); ai != r.end(); ++ai) {
      const auto a = static_cast<std::uint32_t>(ai);
      const auto& list = nb[a];
      for (std::size_t p = 0; p < list.size(); ++p)
        for (std::size_t q = p + 1; q < list.size(); ++q) {
          const std::uint32_t u = list[p], v = list[q];
          // Both lists must be asked because the cap makes them one-sided. For stars 3, 7 and 9,
          // star 7 skips the triple if 3 lists both 7 and 9; if 3's list filled up before reaching
          // 9, star 7 keeps it.
          if ((u < a && holds(u, a) && holds(u, v)) || (v < a && holds(v, a) && holds(v, u))) continue;
          std::array<std::uint32_t, 3> t{a, u, v};
          // Sorting the ids makes the computed triangle the same whichever member met it.
          std::sort(t.begin(), t.end());
          auto c = canonical_triangle(star_vec(cat.stars[t[0]]), star_vec(cat.stars[t[1]]), star_vec(cat.stars[t[2]]), t);
          // Only the sides from a were checked against the limit; the side between u and v can be
          // up to twice as long.
          if (!c || c->long_deg > max_side_deg) continue;
          per_star[a].push_back(Found{PatternTriangle{c->long_deg, c->ids, c->handedness},
                                      pack_key(triangle_key(c->long_deg, c->mid_deg, c->short_deg))});
        }
    }
  });
  std::size_t total = 0;
  for (const auto& v : per_star) total += v.size();
  idx->triangles.reserve(total);
  for (const auto& v : per_star)
    for (const auto& f : v) {
      // Must precede the push below: the current size is the position the triangle is about to
      // take.
      idx->map[f.key].push_back(static_cast<std::uint32_t>(idx->triangles.size()));
      idx->triangles.push_back(f.t);
    }
  idx->star_count = n;
  return idx;
}

std::uint32_t side_key(double max_side_deg) { return hc::saturate_cast<std::uint32_t>(16.0 * max_side_deg); }

namespace {
// Filed by (n_cat, side key) and by the exact sides the index was built for: two guesses whose
// longest side falls in one sixteenth of a degree, or whose shortest allowed side differs, build
// different indexes, and a guess must get its own whichever guess of whichever solve came first.
struct CacheKey {
  std::uint64_t n_cat;
  std::uint32_t side;
  // Stored as bit patterns, the sides compare exactly and have a total order, which the map needs
  // and raw doubles lack when a NaN occurs.
  std::uint64_t max_side_bits, min_sep_bits;
  auto operator<=>(const CacheKey&) const = default;
};
struct PatternCache {
  std::mutex mu;
  std::map<CacheKey, std::shared_ptr<const PatternIndex>> entries;
};
PatternCache& pattern_cache() {
  static PatternCache c;
  return c;
}
}  // namespace

std::shared_ptr<const PatternIndex> pattern_index_for(std::uint64_t n_cat, double max_side_deg, double min_sep_deg) {
  const CacheKey key{n_cat, side_key(max_side_deg), std::bit_cast<std::uint64_t>(max_side_deg),
                     std::bit_cast<std::uint64_t>(min_sep_deg)};
  auto& cache = pattern_cache();
  {
    std::lock_guard<std::mutex> lk(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) return it->second;
  }
  // Built without the lock so that other lookups are not held up. Two threads missing the same key
  // may both build it; the later one replaces the entry, and each returns its own equal copy.
  auto built = build_pattern_index(n_cat, max_side_deg, min_sep_deg);
  std::lock_guard<std::mutex> lk(cache.mu);
  // A full cache is emptied whole instead of evicting one entry. Indexes already handed out live
  // on through their shared pointers.
  if (cache.entries.size() >= kPatternCacheCapacity) cache.entries.clear();
  cache.entries[key] = built;
  return built;
}

std::size_t pattern_cache_size() {
  auto& cache = pattern_cache();
  std::lock_guard<std::mutex> lk(cache.mu);
  return cache.entries.size();
}

// Matches on the coarse side key alone, so true does not promise that pattern_index_for will hit
// for given exact sides: 12.51 and 12.52 degrees both give side key 200 but are separate entries.
bool pattern_cache_contains(std::uint64_t n_cat, std::uint32_t sk) {
  auto& cache = pattern_cache();
  std::lock_guard<std::mutex> lk(cache.mu);
  return std::any_of(cache.entries.begin(), cache.entries.end(),
                     [&](const auto& e) { return e.first.n_cat == n_cat && e.first.side == sk; });
}

void pattern_cache_clear() {
  auto& cache = pattern_cache();
  std::lock_guard<std::mutex> lk(cache.mu);
  cache.entries.clear();
}

}  // namespace solve
