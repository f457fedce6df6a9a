// Matching two star lists: greedy nearest pairing (reference order, earlier frame star on a
// tie) inside a tolerance, then the least-squares rotation and shift with the scale held at 1.
#include <algorithm>
#include <cmath>
#include <utility>

#include "stackmath/stackmath.hpp"

namespace stackmath {

// Pairing and a closed-form fit run twice: the first pass pairs stars under the start transform,
// the second pairs afresh under the first fit. A frame star serves at most one reference star per
// pass. If either pass fails, ok stays false and the transform stays at its default, even when the
// first pass succeeded, so callers must test ok.
MatchResult match_similarity(std::span<const AlignStar> reference, std::span<const AlignStar> frame,
                             Similarity start, float tolerance) {
  MatchResult out;
  Similarity t = start;
  float tol = tolerance;
  std::vector<std::uint8_t> used(frame.size());
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(reference.size());
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(used.begin(), used.end(), 0);
    pairs.clear();
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const float px = t.a * reference[i].x - t.b * reference[i].y + t.tx;
      const float py = t.b * reference[i].x + t.a * reference[i].y + t.ty;
      std::size_t best = frame.size();
      float best_d = tol;
      for (std::size_t j = 0; j < frame.size(); ++j) {
        if (used[j]) continue;
        const float dx = frame[j].x - px, dy = frame[j].y - py;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (d < best_d) best_d = d, best = j;
      }
      if (best < frame.size()) {
        used[best] = 1;
        pairs.emplace_back(i, best);
      }
    }
    if (pairs.size() < 6) return out;
    const float n = static_cast<float>(pairs.size());
    float mrx = 0, mry = 0, mfx = 0, mfy = 0;
    for (auto [r, f] : pairs) {
      mrx += reference[r].x;
      mry += reference[r].y;
      mfx += frame[f].x;
      mfy += frame[f].y;
    }
    mrx /= n, mry /= n, mfx /= n, mfy /= n;
    float S = 0, K = 0;
    for (auto [r, f] : pairs) {
      const float u = reference[r].x - mrx, v = reference[r].y - mry;
      const float p = frame[f].x - mfx, q = frame[f].y - mfy;
      // S and K are proportional to the cosine and sine of the best angle. A centred star moving
      // from (1, 0) to (0, 1) adds 0 to S and 1 to K, a quarter turn.
      S += u * p + v * q;
      K += u * q - v * p;
    }
    const float N = std::sqrt(S * S + K * K);
    if (N < 0.000001f) return out;
    t.a = S / N;
    t.b = K / N;
    // The shift carries the reference centroid onto the frame's, so it needs the new a and b.
    t.tx = mfx - (t.a * mrx - t.b * mry);
    t.ty = mfy - (t.b * mrx + t.a * mry);
    // A tolerance of 10 becomes 5, but 3 becomes 2.
    tol = std::max(tol * 0.5f, 2.0f);
  }
  out.ok = true;
  out.transform = t;
  out.pairs = pairs.size();
  return out;
}

}  // namespace stackmath
