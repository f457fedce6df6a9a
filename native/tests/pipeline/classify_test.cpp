// Classification rules, reference size, sort, verdict texts and notes.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/labels.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/numbers.hpp"

namespace {

using pipeline::Source;

Source src(std::uint64_t npix, float fwhm, float el, float snr) {
  Source s;
  s.npix = npix;
  s.fwhm = fwhm;
  s.elongation = el;
  s.peak_snr = snr;
  return s;
}

TEST(ReferenceFwhm, MedianOfCompactBrightSources) {
  std::vector<Source> v;
  EXPECT_EQ(pipeline::reference_fwhm(v), 3.0f);
  for (float f : {2.0f, 2.1f, 2.2f, 2.3f, 2.4f}) v.push_back(src(5, f, 1.2f, 6));
  v.push_back(src(2, 9.0f, 1.0f, 50));   // too small
  v.push_back(src(9, 9.0f, 1.8f, 50));   // too elongated
  v.push_back(src(9, 9.0f, 1.0f, 4.9f)); // too faint
  EXPECT_EQ(pipeline::reference_fwhm(v), 2.2f);
  v.push_back(src(5, 2.5f, 1.2f, 6));
  EXPECT_EQ(pipeline::reference_fwhm(v), 2.3f);
}

TEST(ClassifySources, RuleTable) {
  // With fewer than three reference sources m = 3, so the limits are 5.4 and 10.5.
  struct C {
    Source s;
    const char* cls;
    const char* label;
  } cases[] = {
      {src(1, 0.70644f, 1, 9), "pixel_chaud", "Pixel chaud / bruit capteur probable"},
      {src(3, 1.03f, 1.73f, 9), "ponctuelle", "Source ponctuelle — étoile probable"},
      // Elongated and more than 9 pixels, but 5 px long: a smear, no streak.
      {src(10, 2, 3.0f, 9), "ponctuelle", "Étoiles proches non résolues — double/blend probable"},
      {src(9, 2, 3.0f, 9), "ponctuelle", "Étoiles proches non résolues — double/blend probable"},
      {src(9, 11, 3.0f, 9), "a_revoir", "Signal à revoir — morphologie inhabituelle"},
      {src(800, 20, 1.5f, 9), "etendue", "Source étendue — nuage, halo ou reflet possible"},
      {src(799, 4, 1.5f, 9), "ponctuelle", "Source ponctuelle — étoile probable"},
      {src(120, 5.4f, 2.0f, 8), "a_revoir", "Signal à revoir — compact allongé, morphologie inhabituelle"},
      {src(119, 5.4f, 2.0f, 8), "ponctuelle", "Source ponctuelle — étoile probable"},
      {src(20, 5.0f, 2.2f, 9), "ponctuelle", "Étoiles proches non résolues — double/blend probable"},
      {src(20, 10.5f, 2.5f, 9), "ponctuelle", "Étoiles proches non résolues — double/blend probable"},
      {src(20, 10.6f, 2.5f, 9), "a_revoir", "Signal à revoir — morphologie inhabituelle"},
  };
  for (const auto& c : cases) {
    std::vector<Source> v = {c.s};
    pipeline::classify_sources(v);
    EXPECT_EQ(v[0].cls, c.cls) << c.s.npix << " " << c.s.fwhm << " " << c.s.elongation;
    EXPECT_EQ(lib::source_label(v[0].kind), c.label) << c.s.npix << " " << c.s.fwhm << " " << c.s.elongation;
  }
}

// A source of the given length and width (px) along its axis, as the moments measure them.
Source streak(float length, float width) {
  const float s1 = length / 3.4641016f, s2 = width / 2.3548f;
  return src(200, 2.3548f * std::sqrt(s1 * s2), s1 / s2, 9);
}

Source bright(Source s, float ridge_snr) {
  s.ridge_snr = ridge_snr;
  return s;
}

TEST(ClassifySources, TrailIsLongThinBrightAndClearOfItsSurroundings) {
  // m = 3: at least 30 px long, at most max(6, 0.04 L) wide and a tenth of its length.
  struct C {
    const char* what;
    Source s;
    const char* cls;
  } cases[] = {
      {"60 x 2", streak(60, 2), "trainee"},
      {"31 x 3.05", streak(31, 3.05f), "trainee"},
      {"31 x 3.2", streak(31, 3.2f), "ponctuelle"},      // under ten times as long as wide: a blend
      {"31 x 5.9", streak(31, 5.9f), "etendue"},
      {"29 x 2", streak(29, 2), "ponctuelle"},           // too short: a blend by its size
      {"60 x 6.5", streak(60, 6.5f), "etendue"},         // too wide for its length
      {"400 x 15.5", bright(streak(400, 15.5f), 10), "trainee"},  // long: a twenty-fifth of its length
      {"400 x 16.5", bright(streak(400, 16.5f), 10), "etendue"},
      // A bright streak blooms: the width allowed grows as the root of its ridge over 10 sigma.
      // (for a streak elongated 10 or more over 100 px or more).
      {"600 x 33.5, ridge 20 sigma", bright(streak(600, 33.5f), 20), "trainee"},  // up to 1.41 x 24
      {"600 x 34.5, ridge 20 sigma", bright(streak(600, 34.5f), 20), "etendue"},
      {"600 x 33.5, ridge 10 sigma", bright(streak(600, 33.5f), 10), "etendue"},
      {"60 x 6.5, ridge 40 sigma", bright(streak(60, 6.5f), 40), "etendue"},  // elongated under 10: no bloom
  };
  for (const auto& c : cases) {
    std::vector<Source> v = {c.s};
    pipeline::classify_sources(v);
    EXPECT_EQ(v[0].cls, c.cls) << c.what;
  }
  // The same 60 x 2 streak with what the frame shows along it.
  // Roughness: the ridge's median step from pixel to pixel in noise units (-1: not measured,
  // a ridge saturated along most of its length).
  struct P {
    const char* what;
    float fill, ridge_snr, contrast;
    bool trail;
    float roughness = -1.0f;
  } profiles[] = {
      {"clean", 0.7f, 4.0f, 0.06f, true},
      {"chain of stars", 0.69f, 20.0f, 0.0f, false},
      {"faint", 1.0f, 3.9f, 0.0f, false},
      {"edge of a bright region", 1.0f, 20.0f, 0.061f, false},
      {"carrying the sky's noise", 1.0f, 20.0f, 0.0f, true, 0.15f},
      {"a line drawn in one colour", 1.0f, 20.0f, 0.0f, false, 0.14f},
      {"a drawn line held exactly", 1.0f, 20.0f, 0.0f, false, 0.0f},
  };
  for (const auto& p : profiles) {
    Source s = streak(60, 2);
    s.ridge_fill = p.fill;
    s.ridge_snr = p.ridge_snr;
    s.side_contrast = p.contrast;
    s.ridge_roughness = p.roughness;
    std::vector<Source> v = {s};
    pipeline::classify_sources(v);
    EXPECT_EQ(v[0].cls == "trainee", p.trail) << p.what << " " << v[0].cls;
  }
}

// Straightness: the ridge may depart from its chord by 1.5 times its own width, or by a
// twenty-fifth of the length (the bow of a long path through an all-sky lens), not more: an
// arc, the rim of an all-sky circle or a horizon bends further.
TEST(ClassifySources, TrailIsStraightToWithinItsWidthOrATwentyFifthOfItsLength) {
  struct C {
    const char* what;
    float length, sagitta, ridge_width;
    bool trail;
  } cases[] = {
      {"60 px, bowed 4.5 px, ridge 3 px wide", 60, 4.5f, 3, true},     // 1.5 widths
      {"60 px, bowed 4.6 px, ridge 3 px wide", 60, 4.6f, 3, false},    // an arc
      {"60 px, bowed 2.9 px, ridge 2 px wide", 60, 2.9f, 2, true},     // 1.5 widths: 3
      {"60 px, bowed 3.1 px, ridge 2 px wide", 60, 3.1f, 2, false},
      {"400 px, bowed 15.9 px, ridge 3 px wide", 400, 15.9f, 3, true},  // a twenty-fifth: 16
      {"400 px, bowed 16.2 px, ridge 3 px wide", 400, 16.2f, 3, false},  // the rim of a dome
  };
  for (const auto& c : cases) {
    Source s = bright(streak(c.length, 2), 20);
    s.ridge_sagitta = c.sagitta;
    s.ridge_width = c.ridge_width;
    std::vector<Source> v = {s};
    pipeline::classify_sources(v);
    EXPECT_EQ(v[0].cls == "trainee", c.trail) << c.what << " " << v[0].cls;
  }
}

// The ridge at half its height may span 2.5 times the streak's own width across, not more: a
// wider ridge is the crest of broader light that the threshold cut out (a streak in a lit cloud).
// The same streak twice as large gives the same answers.
TEST(ClassifySources, RidgeNoWiderThanTwoAndAHalfOfTheStreaksWidths) {
  struct C {
    float length, width, ridge_width;
    bool trail;
  } cases[] = {{60, 2, 4.9f, true}, {60, 2, 5.1f, false}, {60, 2, 2, true},
               {120, 4, 9.8f, true}, {120, 4, 10.2f, false}, {60, 3, 7.4f, true}, {60, 3, 7.6f, false}};
  for (const auto& c : cases) {
    Source s = bright(streak(c.length, c.width), 20);
    s.ridge_width = c.ridge_width;
    std::vector<Source> v = {s};
    pipeline::classify_sources(v);
    EXPECT_EQ(v[0].cls == "trainee", c.trail) << c.length << " x " << c.width << ", ridge " << c.ridge_width << " "
                                               << v[0].cls;
  }
}

// The glare allowance grows with the ridge's height and its saturated share, without a step:
// a streak a little wider than two star sizes is a trail once a little brighter, at any length,
// and a saturated ridge counts as brighter than its height. It never lets a streak be wider than
// a tenth of its length, unless it is clipped along most of it (a fireball): its width is then
// glare about a core whose height is lost, and it may be as wide as a fifth of the length its
// ridge was followed along where it is saturated all along. The followed length widens a streak,
// never lengthens it past the ten-star-size minimum.
TEST(ClassifySources, GlareAllowanceHasNoCliff) {
  struct C {
    const char* what;
    float length, width, ridge_snr, saturated;
    const char* cls;
    float followed = 0.0f;
  } cases[] = {
      // Two star sizes (6 px) times the root of 1.07: 6.21 px, under 100 px as over it.
      {"99.7 x 6.2, ridge 10.7 sigma", 99.7f, 6.2f, 10.7f, 0, "trainee"},
      {"99.7 x 6.2, ridge 10.5 sigma", 99.7f, 6.2f, 10.5f, 0, "etendue"},
      {"100.3 x 6.2, ridge 10.7 sigma", 100.3f, 6.2f, 10.7f, 0, "trainee"},
      // 8 px (a twenty-fifth of the length) times 0.79 + 2 x 0.4: 12.7 px.
      {"200 x 12, ridge 6.3 sigma, saturated along two fifths", 200, 12, 6.3f, 0.4f, "trainee"},
      {"200 x 12, ridge 6.3 sigma, unsaturated", 200, 12, 6.3f, 0, "etendue"},
      {"80 x 8.5, ridge 90 sigma (past a tenth of its length)", 80, 8.5f, 90, 0, "etendue"},
      {"80 x 7.9, ridge 90 sigma", 80, 7.9f, 90, 0, "trainee"},
      {"80 x 15.5, clipped all along", 80, 15.5f, 10, 1.0f, "trainee"},  // a fifth: 16
      {"80 x 16.5, clipped all along", 80, 16.5f, 10, 1.0f, "etendue"},
      {"80 x 12, clipped along half", 80, 12, 10, 0.5f, "etendue"},  // a tenth: 8
      // Clipped along 0.97: 5.3 times as long as wide, of the followed length.
      {"70 x 14, followed 87 px, clipped along 0.97", 70, 14, 10, 0.97f, "trainee", 87},  // 16.4
      {"70 x 14, clipped along 0.97", 70, 14, 10, 0.97f, "etendue"},                      // 13.2
      {"25 x 2, followed 60 px", 25, 2, 10, 0, "ponctuelle", 60},  // short by its moments: a blend
  };
  for (const auto& c : cases) {
    Source s = bright(streak(c.length, c.width), c.ridge_snr);
    s.ridge_saturated = c.saturated;
    s.ridge_extent = c.followed;
    std::vector<Source> v = {s};
    pipeline::classify_sources(v);
    EXPECT_EQ(v[0].cls, c.cls) << c.what;
  }
}

// Two pieces of one streak, 100 px each along x, their moments as a uniform line gives them:
// joined into one trail while the gap between their ends is at most half the longer piece
// (50 px), two trails beyond it, and never when they are not on one line.
TEST(JoinTrailPieces, GapOfHalfTheLongerPieceAtMost) {
  auto piece = [](float cx, float cy) {
    Source s;
    s.npix = 200, s.peak_snr = 9, s.flux = 50;
    s.cx = cx, s.cy = cy, s.vxx = 100.0f * 100.0f / 12.0f, s.vyy = 0.5f, s.vxy = 0;
    s.cls = "trainee";
    return s;
  };
  struct Row {
    float gap, offset;
    std::size_t pieces;
  } rows[] = {{20, 0, 1}, {48, 0, 1}, {52, 0, 2}, {120, 0, 2}, {20, 12, 2}};
  for (const Row& r : rows) {
    std::vector<Source> v = {piece(100, 50), piece(200 + r.gap, 50 + r.offset)};
    pipeline::join_trail_pieces(v);
    ASSERT_EQ(v.size(), r.pieces) << r.gap << " " << r.offset;
    if (r.pieces == 1) {
      EXPECT_EQ(v[0].npix, 400u);
      EXPECT_NEAR(v[0].cx, 150 + r.gap / 2, 1e-3);
      EXPECT_GT(v[0].elongation, 30.0f);
    }
  }
}

// A trail piece of length `len` and width `w` (FWHM across) along `deg` degrees, its moments
// as a uniform line with a Gaussian cross-section gives them.
Source path_piece(float cx, float cy, float deg, float len, float w) {
  const float th = deg * 3.1415927f / 180.0f, along = len * len / 12.0f, across = (w / 2.3548f) * (w / 2.3548f);
  Source s;
  s.npix = 200, s.peak_snr = 9, s.flux = 50;
  s.cx = cx, s.cy = cy;
  s.vxx = along * std::cos(th) * std::cos(th) + across * std::sin(th) * std::sin(th);
  s.vyy = along * std::sin(th) * std::sin(th) + across * std::cos(th) * std::cos(th);
  s.vxy = (along - across) * std::sin(th) * std::cos(th);
  s.cls = "trainee";
  s.kind = pipeline::SourceKind::trail;
  return s;
}

// Two touching pieces of 100 px whose directions differ by `turn` degrees, each turned half of
// it either way from the line through their centres (which keeps each centre within 3 px plus a
// twentieth of the distance of the other's line): one trail up to 5 degrees, two beyond. A
// direction is a line, not an arrow: pieces on either side of vertical meet across +-90.
TEST(JoinTrailPieces, DirectionsWithinFiveDegrees) {
  auto piece = [](float cx, float cy, float deg) { return path_piece(cx, cy, deg, 100, 2.3548f * std::sqrt(0.5f)); };
  struct Row {
    float line, turn;  // direction of the line through the centres, and between the pieces
    std::size_t pieces;
  } rows[] = {{0, 0, 1},     {0, 4.5f, 1},  {0, 5.5f, 2},  {0, 8, 2},     {30, 4.5f, 1},
              {30, 5.5f, 2}, {90, 4.5f, 1}, {90, 5.5f, 2}, {-45, 4.5f, 1}, {-45, 5.5f, 2}};
  for (const Row& r : rows) {
    const float th = r.line * 3.1415927f / 180.0f;
    const float dx = 50.0f * std::cos(th), dy = 50.0f * std::sin(th);
    std::vector<Source> v = {piece(300 - dx, 300 - dy, r.line - r.turn / 2),
                             piece(300 + dx, 300 + dy, r.line + r.turn / 2)};
    pipeline::join_trail_pieces(v);
    EXPECT_EQ(v.size(), r.pieces) << "line " << r.line << ", turn " << r.turn;
  }
}

Source dash_at(float cx, float cy) {
  Source s;
  s.npix = 5, s.peak_snr = 6, s.flux = 4;
  s.cx = cx, s.cy = cy, s.vxx = 1, s.vyy = 1;
  s.cls = "ponctuelle";
  s.kind = pipeline::SourceKind::point;
  return s;
}

// Two pieces of 100 px, 140 px apart (a gap of 40 px), on an arc that turns `turn` degrees
// between them, the second moved `off` px across the line through the centres: on one path while
// `off` is within their mean width plus the distance times each direction's uncertainty (width
// over length): 2 + 140 * 0.02 = 4.8 px for pieces 2 px wide, 9.6 px for 4 px wide ones. The same
// sky twice as large gives the same answers; so does a turn of the line through the centres.
TEST(OnOnePath, OffsetWithinTheWidthsAndWhatTheDirectionsAreKnownTo) {
  struct Row {
    float turn, w, off;
    bool one;
  } rows[] = {{0, 2, 0, true},    {0, 2, 4.3f, true}, {0, 2, 5.3f, false}, {0, 2, -4.3f, true},
              {0, 2, -5.3f, false}, {4, 2, 4.3f, true}, {4, 2, 5.3f, false}, {8, 2, 4.3f, true},
              {8, 2, 5.3f, false}, {8, 2, -5.3f, false}, {0, 4, 9.1f, true}, {0, 4, 10.1f, false}};
  for (float scale : {1.0f, 2.0f})
    for (float line : {0.0f, 64.0f})
      for (const Row& r : rows) {
        const float th = line * 3.1415927f / 180.0f, c = std::cos(th), sn = std::sin(th);
        auto at = [&](float x, float y) { return std::pair{500 + scale * (x * c - y * sn), 500 + scale * (x * sn + y * c)}; };
        const auto [px, py] = at(-70, 0);
        const auto [qx, qy] = at(70, r.off);
        const auto [dx, dy] = at(0, r.off / 2);
        std::vector<Source> v = {path_piece(px, py, line - r.turn / 2, 100 * scale, r.w * scale),
                                 path_piece(qx, qy, line + r.turn / 2, 100 * scale, r.w * scale), dash_at(dx, dy)};
        const std::vector<char> gone(v.size(), 0);
        EXPECT_EQ(pipeline::on_one_path(v, gone, 0, 1, nullptr), r.one)
            << "turn " << r.turn << " width " << r.w << " off " << r.off << " scale " << scale << " line " << line;
      }
}

// The turn between the pieces: up to 5 degrees on its own, up to 12 where a detection lies in the
// gap on the path (a dash, joined with the pieces); a dash off the path does not count. Two
// parallel streaks side by side, as two meteors of a shower, are never one.
TEST(OnOnePath, ATurnBeyondFiveDegreesNeedsADashInTheGap) {
  struct Row {
    float turn, dash_off;  // the dash's distance from the line through the centres; < 0: none
    std::size_t left;
  } rows[] = {{4.5f, -1, 1}, {8, -1, 2}, {8, 0, 1}, {11.5f, 0, 1}, {12.5f, 0, 3}, {8, 2, 1}, {8, 12, 3}};
  for (const Row& r : rows) {
    std::vector<Source> v = {path_piece(430, 300, -r.turn / 2, 100, 2), path_piece(570, 300, r.turn / 2, 100, 2)};
    if (r.dash_off >= 0) v.push_back(dash_at(500, 300 + r.dash_off));
    pipeline::join_trail_pieces(v);
    ASSERT_EQ(v.size(), r.left) << "turn " << r.turn << " dash " << r.dash_off;
    EXPECT_EQ(v[0].cls, "trainee");
    if (r.left == 1) {
      EXPECT_EQ(v[0].npix, r.dash_off >= 0 && r.turn > 5 ? 405u : 400u) << r.turn;
    }
  }
  // Side by side, 60 px apart along their direction and 3 of their widths across.
  std::vector<Source> shower = {path_piece(600, 480, 64, 60, 2.6f), path_piece(561, 424, 64, 60, 2.6f)};
  const float th = 64 * 3.1415927f / 180.0f;
  shower[1].cx = shower[0].cx - 60 * std::cos(th) - 7.8f * std::sin(th);
  shower[1].cy = shower[0].cy - 60 * std::sin(th) + 7.8f * std::cos(th);
  pipeline::join_trail_pieces(shower);
  EXPECT_EQ(shower.size(), 2u);
}

TEST(ClassifySources, StableSortByPeakSnr) {
  std::vector<Source> v = {src(5, 2, 1, 7), src(6, 2, 1, 9), src(7, 2, 1, 7), src(8, 2, 1, 12)};
  pipeline::classify_sources(v);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].npix, 8u);
  EXPECT_EQ(v[1].npix, 6u);
  EXPECT_EQ(v[2].npix, 5u);  // equal SNR keeps the scan order
  EXPECT_EQ(v[3].npix, 7u);
}

TEST(ClassifySources, BrightestByFluxFirst) {
  // A saturated star whose tile noise is measured high on its halo: low peak SNR, high flux.
  Source faint = src(20, 2, 1, 60), saturated = src(200, 6, 1, 12);
  faint.flux = 1.5f;
  saturated.flux = 40.0f;
  std::vector<Source> v = {faint, saturated};
  pipeline::classify_sources(v);
  EXPECT_EQ(v[0].npix, 200u);
  EXPECT_EQ(v[1].npix, 20u);
}

TEST(FrameVerdict, Table) {
  using pipeline::ReportCounts;
  auto counts = [](std::uint64_t p, std::uint64_t t, std::uint64_t h, std::uint64_t e, std::uint64_t a) {
    ReportCounts c;
    c.ponctuelle = p;
    c.trainee = t;
    c.pixel_chaud = h;
    c.etendue = e;
    c.a_revoir = a;
    c.total = p + t + h + e + a;
    return c;
  };
  struct C {
    ReportCounts c;
    float k;
    const char* code;
    const char* label;
  } cases[] = {
      {counts(0, 0, 0, 0, 0), 5.0f, "aucun_signal", "Aucun signal exploitable au-dessus de 5.0σ"},
      {counts(0, 0, 0, 0, 0), 4.5f, "aucun_signal", "Aucun signal exploitable au-dessus de 4.5σ"},
      {counts(5, 3, 0, 0, 1), 5, "candidat", "1 signal à revoir — morphologie inhabituelle, vérification manuelle requise"},
      {counts(0, 0, 0, 0, 2), 5, "candidat", "2 signaux à revoir — morphologie inhabituelle, vérification manuelle requise"},
      {counts(9, 1, 0, 0, 0), 5, "objet_connu", "Objet connu probable — 1 traînée type satellite/avion"},
      {counts(9, 2, 0, 0, 0), 5, "objet_connu", "Objet connu probable — 2 traînées type satellite/avion"},
      {counts(1, 0, 0, 0, 0), 5, "champ_stellaire", "Champ stellaire — 1 source ponctuelle, rien d'inhabituel"},
      {counts(42, 0, 3, 0, 0), 5, "champ_stellaire", "Champ stellaire — 42 sources ponctuelles, rien d'inhabituel"},
      {counts(0, 0, 4, 1, 0), 5, "bruit", "Bruit probable — signaux non exploitables"},
  };
  for (const auto& c : cases) {
    const auto v = pipeline::frame_verdict(c.c, c.k);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(lib::verdict_label(v), c.label);
  }
}

TEST(OneDecimal, RoundsHalfAwayFromZeroOnNonTies) {
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"}, {4.5, "4.5"}, {2.46, "2.5"}, {2.44, "2.4"}, {12.0, "12.0"}, {99.96, "100.0"}, {-0.04, "0.0"}, {-1.26, "-1.3"}};
  for (const auto& [x, t] : cases) EXPECT_EQ(hc::one_decimal(x), t) << x;
}

TEST(VerdictNotes, FixedOrderAndConditions) {
  EXPECT_TRUE(pipeline::verdict_notes("", false, 1.0).empty());  // exactly 1 % gives no note
  const auto n = pipeline::verdict_notes("alloc b: out of memory", true, 2.46);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(lib::note_text(n[0]), "GPU indisponible, repli CPU : alloc b: out of memory");
  EXPECT_EQ(lib::note_text(n[1]), "Extraction tronquée : trop de composantes (image très dense ou seuil trop bas).");
  EXPECT_EQ(lib::note_text(n[2]), "2.5% des pixels sont saturés : les mesures de flux sur les sources brillantes sont approximatives.");
}

}  // namespace
