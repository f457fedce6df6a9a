// The synthetic clips: frames rendered spot by spot over a noisy background.
#include "support/video_clip.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

// Builds small grey test clips, chosen by name, out of spots on a noisy background. make_clip
// describes a scene; for many scenes frames_of adds the moving spots through a callback, and
// render_frame turns the spots into bytes. A ClipRng carries its state from pixel to pixel and
// frame to frame, so frames must be rendered in order and an extra draw changes the noise after
// it. Star positions and jitter use generators with offset seeds, which leaves the noise sequence
// alone.
constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kW = 320, kH = 240;
constexpr double kLevel = 20, kNoise = 2;
// Frames 0 to 44 of a frames_of clip hold just the fixed spots. The callbacks in make_clip
// subtract a literal 45 from an unsigned index, so change them together with this value or the
// difference can wrap.
constexpr std::size_t kObjectsFrom = 45;

// Clamping comes before the cast, so -3 becomes 0 and 300 becomes 255 instead of wrapping.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// Runs the callback once per frame in rising order from kObjectsFrom on, so a callback may keep
// its own generator. Fixed spots are copied afresh, so what it adds lasts one frame, and they come
// first in drawing order.
Clip frames_of(std::size_t n, const std::vector<Spot>& fixed, std::uint64_t seed,
               const std::function<void(std::size_t, std::vector<Spot>&)>& moving) {
  Clip c{kW, kH, {}};
  ClipRng rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Spot> spots = fixed;
    if (i >= kObjectsFrom) moving(i, spots);
    c.frames.push_back({render_frame(kW, kH, kLevel, kNoise, spots, rng), 40.0f * static_cast<float>(i)});
  }
  return c;
}

// A time overlay as cameras burn it in: white seven-segment digits (segments 2 px thick, 6 px
// long) on a black bar along the bottom rows.
void paint_overlay(std::vector<std::uint8_t>& f, std::size_t w, std::size_t h, const std::string& text) {
  static const unsigned char kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
  const std::size_t bar = 20;
  for (std::size_t y = h - bar; y < h; ++y) std::fill(f.begin() + y * w, f.begin() + (y + 1) * w, 0);
  // Clips at the right and bottom edges, so text that is too long is cut off.
  auto box = [&](std::size_t x0, std::size_t y0, std::size_t bw, std::size_t bh) {
    for (std::size_t y = y0; y < y0 + bh && y < h; ++y)
      for (std::size_t x = x0; x < x0 + bw && x < w; ++x) f[y * w + x] = 230;
  };
  std::size_t x = 8;
  const std::size_t top = h - bar + 3;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      const unsigned s = kSegments[c - '0'];
      if (s & 0x01) box(x, top, 8, 2);           // a
      if (s & 0x02) box(x + 6, top, 2, 7);       // b
      if (s & 0x04) box(x + 6, top + 6, 2, 7);   // c
      if (s & 0x08) box(x, top + 12, 8, 2);      // d
      if (s & 0x10) box(x, top + 6, 2, 7);       // e
      if (s & 0x20) box(x, top, 2, 7);           // f
      if (s & 0x40) box(x, top + 6, 8, 2);       // g
    } else if (c == '.' || c == ':') {
      box(x + 2, top + 12, 2, 2);
    }
    // Digits are 8 px wide, so 11 leaves a gap of 3. Characters without a shape, such as a space,
    // still advance.
    x += 11;
  }
}

// A still star field on a sky that brightens from `lo` on the left to `hi` on the right, with
// noise of deviation `noise` (times sqrt(value / 20) when `shot`, as photon noise), 40 frames.
Clip sky_clip(double lo, double hi, double noise, bool shot, std::size_t n_stars, std::uint64_t seed) {
  Clip c{kW, kH, {}};
  // Stars are placed once by their own generator, so they stand still while the noise runs on from
  // frame to frame.
  ClipRng field(seed + 500), rng(seed);
  std::vector<Spot> stars;
  // The 6 px margin matches the box of 6 px around a star below, which is written without a bounds
  // test: a star at x = 313.9 reaches column 319, the last one.
  for (std::size_t k = 0; k < n_stars; ++k)
    stars.push_back({6 + field.uniform() * (kW - 12.0), 6 + field.uniform() * (kH - 12.0), 40 + field.uniform() * 200, 1.3});
  for (std::size_t i = 0; i < 40; ++i) {
    std::vector<double> v(kW * kH);
    for (std::size_t y = 0; y < kH; ++y)
      for (std::size_t x = 0; x < kW; ++x) v[y * kW + x] = lo + (hi - lo) * static_cast<double>(x) / (kW - 1);
    for (const auto& st : stars)
      for (long y = static_cast<long>(st.y) - 6; y <= static_cast<long>(st.y) + 6; ++y)
        for (long x = static_cast<long>(st.x) - 6; x <= static_cast<long>(st.x) + 6; ++x) {
          const double dx = x - st.x, dy = y - st.y;
          v[static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)] +=
              st.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * st.sigma * st.sigma));
        }
    std::vector<std::uint8_t> f(kW * kH);
    for (std::size_t k = 0; k < f.size(); ++k) {
      // With shot noise the deviation equals `noise` at value 20 and doubles at 80. The floor of 1
      // keeps some noise in a black sky.
      const double sd = shot ? noise * std::sqrt(std::max(v[k], 1.0) / 20.0) : noise;
      f[k] = to_byte(v[k] + sd * rng.normal());
    }
    c.frames.push_back({std::move(f), 40.0f * static_cast<float>(i)});
  }
  return c;
}

}  // namespace

// A 64-bit linear congruential step that wraps by design, using the top 53 bits. The added half
// keeps the result above 0, which normal() needs for its logarithm.
double ClipRng::uniform() {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return (static_cast<double>(state >> 11) + 0.5) * 0x1p-53;
}

// Box-Muller: two uniform draws make one normal value. The second value the method could give is
// not kept, so the generator's state is the whole state.
double ClipRng::normal() {
  const double u1 = uniform(), u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// Spots are painted in list order: a Gaussian adds light, a disc replaces what is there. A disc
// therefore hides spots listed before it, while later Gaussians still shine on top. Noise is added
// last, over the finished picture.
std::vector<std::uint8_t> render_frame(std::size_t w, std::size_t h, double level, double noise,
                                       const std::vector<Spot>& spots, ClipRng& rng, bool shot_noise) {
  std::vector<double> v(w * h, level);
  for (const auto& s : spots) {
    // A Gaussian is cut off past 4 sigma, where under 0.04 percent of its peak is left; sigma 1.3
    // reaches 6.2 px.
    const double reach = s.radius > 0 ? s.radius + 1 : 4 * s.sigma + 1;
    const auto x0 = static_cast<long>(std::floor(s.x - reach)), x1 = static_cast<long>(std::ceil(s.x + reach));
    const auto y0 = static_cast<long>(std::floor(s.y - reach)), y1 = static_cast<long>(std::ceil(s.y + reach));
    // The limits are cut to the frame, so a spot partly outside is clipped and one wholly outside
    // draws nothing.
    for (long y = std::max(0L, y0); y <= std::min<long>(static_cast<long>(h) - 1, y1); ++y)
      for (long x = std::max(0L, x0); x <= std::min<long>(static_cast<long>(w) - 1, x1); ++x) {
        const double dx = x - s.x, dy = y - s.y, r2 = dx * dx + dy * dy;
        double& p = v[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
        if (s.radius > 0) {
          // For a disc the amplitude is the brightness itself, not an increase: 5 on a background
          // of 20 makes a dark disc.
          if (r2 <= s.radius * s.radius) p = s.amplitude;
        } else {
          p += s.amplitude * std::exp(-r2 / (2 * s.sigma * s.sigma));
        }
      }
  }
  std::vector<std::uint8_t> out(w * h);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // With shot noise `noise` is the deviation at the background level, which must be above 0;
    // four times that level doubles it.
    const double sd = shot_noise ? noise * std::sqrt(std::max(v[i], 1.0) / level) : noise;
    // Zero deviation draws no random number, so a noise-free frame leaves the generator where it
    // was.
    out[i] = to_byte(v[i] + (sd > 0 ? sd * rng.normal() : 0.0));
  }
  return out;
}

// Positions keep 10 px from the edges. Each star takes three draws, so the same generator state
// gives the same field.
std::vector<Spot> star_field(std::size_t w, std::size_t h, std::size_t n, ClipRng& rng) {
  std::vector<Spot> stars;
  for (std::size_t k = 0; k < n; ++k)
    stars.push_back({10 + rng.uniform() * (w - 20.0), 10 + rng.uniform() * (h - 20.0), 60 + rng.uniform() * 150, 1.3});
  return stars;
}

// Makes one frame of an endless scene. The caller passes the same stars and generator with a
// rising i; w must be over 120 for the wrapped tracks below.
std::vector<std::uint8_t> scene_frame(std::size_t w, std::size_t h, std::size_t i, const std::vector<Spot>& stars,
                                      ClipRng& rng) {
  std::vector<Spot> spots = stars;
  if (i >= kObjectsFrom) {
    const double k = static_cast<double>(i - kObjectsFrom);
    // fmod sends the spot back to the left: at w = 320 it reaches 240 when k is 100 and restarts
    // at 0.
    spots.push_back({std::fmod(40 + 2.0 * k, w - 80.0), h * 0.3 + std::fmod(0.5 * k, h * 0.4), 120});
    // Blinks like an aircraft light: bright for 3 frames in 25, once a second at 40 ms per frame.
    spots.push_back({std::fmod(60 + 0.8 * k, w - 120.0), h * 0.7, std::fmod(k, 25.0) < 3 ? 160.0 : 40.0});
    const double m = std::fmod(k, 30.0);
    // A fast streak of about 8.5 px per frame, seen for 13 frames and then gone for 17.
    if (m < 13) spots.push_back({w * 0.2 + 8 * m, h * 0.1 + 3 * m, 150});
  }
  return render_frame(w, h, kLevel, kNoise, spots, rng);
}

// The same name and seed give the same clip. The names are tried in turn, and one that matches
// nothing ends in invalid_argument.
Clip make_clip(const std::string& name, std::uint64_t seed) {
  const std::vector<Spot> none;
  if (name == "satellite")
    return frames_of(170, none, seed, [](std::size_t i, std::vector<Spot>& s) {
      // Visible in frames 45 to 144, from (40, 60) to (238, 109.5); the last 25 frames are empty
      // again.
      if (i <= 144) s.push_back({40 + 2.0 * (i - 45), 60 + 0.5 * (i - 45), 120});
    });
  if (name == "meteor")
    return frames_of(90, none, seed, [](std::size_t i, std::vector<Spot>& s) {
      // Thirteen frames, from (30, 40) to (126, 76).
      if (i >= 50 && i <= 62) s.push_back({30 + 8.0 * (i - 50), 40 + 3.0 * (i - 50), 150});
    });
  if (name == "aircraft")
    return frames_of(45 + 250 + 20, none, seed, [](std::size_t i, std::vector<Spot>& s) {
      const std::size_t k = i - 45;
      if (k < 250) s.push_back({40 + 0.8 * k, 150, k % 25 < 3 ? 160.0 : 40.0});
    });
  if (name == "fixed") {
    // Shared ownership lets the copyable std::function keep one generator whose state moves on
    // between frames. The spot jumps within 3 px of (160, 120) without travelling.
    auto jitter = std::make_shared<ClipRng>(seed + 100);
    return frames_of(170, none, seed, [jitter](std::size_t, std::vector<Spot>& s) {
      s.push_back({160 + (jitter->uniform() * 6 - 3), 120 + (jitter->uniform() * 6 - 3), 120});
    });
  }
  if (name == "near")
    return frames_of(170, none, seed, [](std::size_t i, std::vector<Spot>& s) {
      if (i > 150) return;
      // On a radius of 60 px a step of 3/60 rad is 3 px of arc. By frame 150 the angle is 5.25
      // rad, so the path ends near its start without closing the circle.
      const double a = 3.0 * (i - 45) / 60.0;  // 3 px per frame along the circle
      s.push_back({160 + 60 * std::cos(a), 120 + 60 * std::sin(a), 120});
    });
  if (name == "unusual") {
    auto flux = std::make_shared<ClipRng>(seed + 200);
    return frames_of(170, none, seed, [flux](std::size_t i, std::vector<Spot>& s) {
      // Brightness is drawn anew per frame between 40 and 200, while the path stays straight and
      // even.
      const double f = 40 + flux->uniform() * 160;
      if (i <= 144) s.push_back({40 + 2.0 * (i - 45), 180, f});
    });
  }
  if (name == "shadow") {
    std::vector<Spot> stars;
    // These five stars lie on the disc's path: its centre meets the first at frame 55 and the last
    // at frame 95. The four added next lie off the path and stay lit.
    for (int k = 0; k < 5; ++k) stars.push_back({80.0 + 40 * k, 120, 150, 1.3});
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{40, 40}, {280, 50}, {60, 200}, {270, 210}})
      stars.push_back({x, y, 150, 1.3});
    return frames_of(170, stars, seed, [](std::size_t i, std::vector<Spot>& s) {
      s.push_back({40 + 4.0 * (i - 45), 120, 5, 0, 7});  // painted over the stars it crosses
    });
  }
  if (name == "hump")  // a smooth rise and fall of light over 4 s, as a slow fireball
    return frames_of(45 + 100 + 20, none, seed, [](std::size_t i, std::vector<Spot>& s) {
      const std::size_t k = i - 45;
      // Brightness climbs from 50 to 160 at k = 50 and returns to 50 at k = 100.
      if (k <= 100) s.push_back({40 + 2.0 * k, 60 + 1.0 * k, 50 + 110 * std::sin(3.14159265358979 * k / 100.0)});
    });
  if (name == "early_meteor" || name == "short_meteor") {
    // A detection clip of 30 frames, the meteor in frames 2 to 9; or of 10, the meteor in 2 to 7.
    const bool short_clip = name == "short_meteor";
    // Built without frames_of, because the meteor starts long before kObjectsFrom.
    Clip c{kW, kH, {}};
    ClipRng rng(seed);
    for (std::size_t i = 0; i < (short_clip ? 10u : 30u); ++i) {
      std::vector<Spot> spots;
      if (i >= 2 && i <= (short_clip ? 7u : 9u)) spots.push_back({40 + 12.0 * (i - 2), 50 + 5.0 * (i - 2), 150});
      c.frames.push_back({render_frame(kW, kH, kLevel, kNoise, spots, rng), 40.0f * static_cast<float>(i)});
    }
    return c;
  }
  if (name == "flat_stars") return sky_clip(10, 200, 2, false, 300, seed);
  if (name == "shot_stars") return sky_clip(10, 200, 2, true, 300, seed);
  if (name == "bright_stars") return sky_clip(40, 140, 3, false, 400, seed);
  if (name == "clock") {  // the early meteor under a burnt-in clock: hundredths and a frame counter
    // The overlay goes onto finished frames, so the meteor and its noise match early_meteor above
    // the bar, and the digits themselves carry no noise.
    Clip c = make_clip("early_meteor", seed);
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // 25 frames/s from 10.89 s; the counter from 783548, as a meteor camera stamps its frames.
      const int cs = 1089 + static_cast<int>(4 * i + i / 2);
      char text[32];
      std::snprintf(text, sizeof text, "%02d.%02d %06d", cs / 100, cs % 100, 783548 + static_cast<int>(i));
      paint_overlay(c.frames[i].pixels, c.width, c.height, text);
    }
    return c;
  }
  // tripod, pan and doubled share this field, so one seed gives them the same stars.
  ClipRng field(seed + 300);
  const std::vector<Spot> stars = star_field(kW, kH, 25, field);
  if (name == "drift" || name == "slow_drift") {
    // 150 stars jumping 2 px right and 1 px down every 12 frames, or drifting 0.3 px right and
    // 0.1 px down every frame; two satellites cross.
    const bool smooth = name == "slow_drift";
    ClipRng dense(seed + 400);
    const std::vector<Spot> many = star_field(kW, kH, 150, dense);
    Clip c{kW, kH, {}};
    ClipRng rng(seed);
    for (std::size_t i = 0; i < 200; ++i) {
      std::vector<Spot> spots = many;
      const double jump = static_cast<double>(i / 12), along = static_cast<double>(i);
      // Shifts are taken from the starting positions, so rounding does not build up. i / 12 is a
      // whole-number division: frames 0 to 11 do not move, frame 12 jumps by (2, 1). Stars that
      // leave the frame are not replaced.
      for (auto& st : spots) st.x += smooth ? 0.3 * along : 2 * jump, st.y += smooth ? 0.1 * along : jump;
      if (i >= kObjectsFrom && i < 175) {
        const double k = static_cast<double>(i - kObjectsFrom);
        spots.push_back({20 + 2.0 * k, 200 - 0.8 * k, 110});
        spots.push_back({300 - 1.5 * k, 30 + 1.0 * k, 90});
      }
      c.frames.push_back({render_frame(kW, kH, kLevel, kNoise, spots, rng), 40.0f * static_cast<float>(i)});
    }
    return c;
  }
  if (name == "tripod") return frames_of(120, stars, seed, [](std::size_t, std::vector<Spot>&) {});
  if (name == "pan") {
    Clip c{kW, kH, {}};
    ClipRng rng(seed);
    for (std::size_t i = 0; i < 120; ++i) {
      std::vector<Spot> moved = stars;
      // Stars wrap from the right edge to the left, so their number stays the same. 320 / 4 makes
      // the pattern repeat after 80 frames.
      for (auto& s : moved) s.x = std::fmod(s.x + 4.0 * i, static_cast<double>(kW));
      c.frames.push_back({render_frame(kW, kH, kLevel, kNoise, moved, rng), 40.0f * i});
    }
    return c;
  }
  if (name == "doubled") {
    Clip once = frames_of(60, stars, seed, [](std::size_t, std::vector<Spot>&) {});
    Clip c{kW, kH, {}};
    for (std::size_t i = 0; i < once.frames.size() * 2; ++i)
      c.frames.push_back({once.frames[i / 2].pixels, 40.0f * i});
    return c;
  }
  if (name == "shot_ramp" || name == "clean_ramp") {
    const bool shot = name == "shot_ramp";
    Clip c{kW, kH, {}};
    ClipRng rng(seed);
    for (std::size_t i = 0; i < 60; ++i) {
      std::vector<std::uint8_t> f(kW * kH);
      for (std::size_t y = 0; y < kH; ++y)
        for (std::size_t x = 0; x < kW; ++x) {
          const double v = 255.0 * x / (kW - 1);
          // Shot variance is a quarter of the value, so the deviation is 5 at 100. The clean ramp
          // multiplies its draws by 0, which makes its frames identical.
          const double sd = shot ? 0.5 * std::sqrt(std::max(v, 1.0)) : 0.0;
          f[y * kW + x] = to_byte(v + sd * rng.normal());
        }
      c.frames.push_back({std::move(f), 40.0f * i});
    }
    return c;
  }
  throw std::invalid_argument("unknown clip " + name);
}

}  // namespace test_support
