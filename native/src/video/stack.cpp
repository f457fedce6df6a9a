// The session side of star-aligned stacking: the stack's start, the per-frame step (reference
// choice, matching from the last accepted transform, warp) and the products read from it.
#include <algorithm>

#include "video/video.hpp"

namespace video {

void VideoSession::enable_stack() {
  StackState s;
  const std::size_t n = width * height;
  s.sum.assign(n, 0.0f);
  s.max.assign(n, 0);
  s.count.assign(n, 0);
  stack.reset();
  stack.emplace(std::move(s));
}

void VideoSession::stack_frame(std::span<const std::uint8_t> frame, float t_ms) {
  if (!stack) return;
  StackState& st = *stack;
  const auto stars = stackmath::find_alignment_stars(frame, width, height, 32, 60);
  if (!st.ref_stars.empty()) {
    const auto m = stackmath::match_similarity(st.ref_stars, stars, st.transform, 16.0f);
    if (!m.ok) {
      ++st.n_skipped;  // the transform keeps its last accepted value
      return;
    }
    stackmath::warp_accumulate(frame, width, height, m.transform, st.sum, st.max, st.count);
    st.transform = m.transform;
    ++st.n_used;
    return;
  }
  if (stars.size() < 8) return;  // no reference yet: neither used nor skipped
  st.ref_stars = stars;
  st.ref_t_ms = t_ms;
  stackmath::warp_accumulate(frame, width, height, stackmath::Similarity{}, st.sum, st.max, st.count);
  st.n_used = 1;
}

std::optional<StackImages> stack_images(const VideoSession& s) {
  if (!s.stack || s.stack->n_used < 2) return std::nullopt;
  const StackState& st = *s.stack;
  return StackImages{stackmath::stretch_mean_u8(st.sum, st.count), st.max, s.width, s.height, st.n_used, st.n_skipped};
}

std::optional<UnitImage> stack_mean_unit(const VideoSession& s) {
  if (!s.stack || s.stack->n_used < 2) return std::nullopt;
  const StackState& st = *s.stack;
  const std::size_t n = std::min(st.sum.size(), st.count.size());
  UnitImage u{std::vector<float>(n, 0.0f), s.width, s.height};
  for (std::size_t i = 0; i < n; ++i)
    if (st.count[i]) u.pixels[i] = std::clamp(st.sum[i] / static_cast<float>(st.count[i]) / 255.0f, 0.0f, 1.0f);
  return u;
}

}  // namespace video
