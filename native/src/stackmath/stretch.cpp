// The stretched 8-bit mean of a stack: the positive means sorted, the 0.5 % and 99.8 %
// quantiles as black and white points (span at least 0.001), linear in between.
#include <algorithm>
#include <cmath>

#include "stackmath/stackmath.hpp"

namespace stackmath {

std::vector<std::uint8_t> stretch_mean_u8(std::span<const float> sum, std::span<const std::uint32_t> count) {
  const std::size_t n = std::min(sum.size(), count.size());
  std::vector<float> mean(n);
  std::vector<float> positive;
  for (std::size_t i = 0; i < n; ++i) {
    mean[i] = count[i] ? sum[i] / static_cast<float>(count[i]) : 0.0f;
    if (mean[i] > 0.0f) positive.push_back(mean[i]);
  }
  std::vector<std::uint8_t> out(n, 0);
  if (positive.empty()) return out;
  // NaN last keeps the comparison a strict weak order.
  std::sort(positive.begin(), positive.end(), [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const std::size_t m = positive.size();
  const float fm = static_cast<float>(m);
  const float lo = positive[static_cast<std::size_t>(0.005f * fm)];
  const float hi = positive[std::min(static_cast<std::size_t>(0.998f * fm), m - 1)];
  const float span = std::max(hi, lo + 0.001f) - lo;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(std::clamp((mean[i] - lo) / span * 255.0f, 0.0f, 255.0f));
  return out;
}

}  // namespace stackmath
