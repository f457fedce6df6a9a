// Decoding of the plate-solving records in both JSON forms, with the reader's exact messages.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/solve_json.hpp"
#include "solve/records.hpp"

namespace {

using lib::json;

// "ok" when the value decodes, else the error text.
template <class R>
std::string outcome(R reader, const char* text) {
  auto r = reader(json::parse(text));
  return r ? "ok" : r.error();
}

struct Case {
  const char* input;
  const char* expected;
};

TEST(Records, SourceInDecoding) {
  const Case cases[] = {
      {R"({"x":10,"y":20,"flux":5})", "ok"},
      {R"({"x":10,"y":20,"flux":5,"id":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"x":10,"y":20,"flux":5,"id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":10,"y":20,"flux":5,"id":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"x":10,"y":20,"flux":5,"id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"x":10,"y":20,"flux":5,"id":null})", "invalid type: null, expected u32"},
      {R"({"x":10,"y":20,"flux":5,"class":null})", "ok"},
      {R"({"x":10,"y":20,"flux":5,"class":3})", "invalid type: integer `3`, expected a string"},
      {R"({"y":20})", "missing field `x`"},
      {R"({"x":1,"y":20})", "missing field `flux`"},
      {R"({"x":"a","y":20})", "invalid type: string \"a\", expected f64"},
      // Members are examined in key order, before the missing ones are named.
      {R"({"y":null,"flux":true})", "invalid type: boolean `true`, expected f64"},
      {"[10,20,5]", "ok"},
      {"[10,20,5,7]", "ok"},
      {R"([10,20,5,7,"ponctuelle"])", "ok"},
      {"[10,20]", "invalid length 2, expected struct SourceIn with 5 elements"},
      {R"([10,20,5,7,"a",1])", "invalid length 6, expected fewer elements in array"},
      {R"([10,"b"])", "invalid type: string \"b\", expected f64"},
      {R"("x")", "invalid type: string \"x\", expected struct SourceIn"},
      {"12", "invalid type: integer `12`, expected struct SourceIn"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(lib::read_source_in, c.input), c.expected) << c.input;
}

TEST(Records, SourceInValues) {
  auto a = lib::read_source_in(json::parse(R"({"x":10,"y":20,"flux":5})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 0u);
  EXPECT_FALSE(a->class_key);
  auto b = lib::read_source_in(json::parse(R"([1.5,2.5,3,4294967295,"a_revoir"])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, 1.5);
  EXPECT_EQ(b->y, 2.5);
  EXPECT_EQ(b->flux, 3.0);
  EXPECT_EQ(b->id, 4294967295u);
  EXPECT_EQ(b->class_key.value(), "a_revoir");
}

TEST(Records, WcsLiteDecoding) {
  const Case cases[] = {
      {R"({"crval":[1,2],"crpix":[3,4],"cd":[[1,0],[0,1]]})", "ok"},
      {R"([[1,2],[3,4],[[1,0],[0,1]]])", "ok"},
      {R"([[1,2],[3,4],[[1,0],[0,1]],0.1])", "ok"},
      {R"([[1,2],[3,4],[[1,0],[0,1]],0.1,500])", "ok"},
      {R"([[1,2],[3,4]])", "invalid length 2, expected struct WcsLite with 5 elements"},
      {R"([[1,2],[3,4],[[1,0],[0,1]],0,1,9])", "invalid length 6, expected fewer elements in array"},
      {R"({"crval":[1,2],"crpix":[3,4]})", "missing field `cd`"},
      {R"({"crpix":[3,4]})", "missing field `crval`"},
      {R"({"crval":[1,2],"crpix":[3,4],"cd":[[1,0],[0,1]],"k1":null})", "invalid type: null, expected f64"},
      {R"({"crval":[1],"crpix":[3,4],"cd":[[1,0],[0,1]]})", "invalid length 1, expected an array of length 2"},
      {R"({"crval":[1,2,3],"crpix":[3,4],"cd":[[1,0],[0,1]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"crval":5,"crpix":[3,4],"cd":[[1,0],[0,1]]})", "invalid type: integer `5`, expected an array of length 2"},
      {R"({"crval":[1,2],"crpix":[3,4],"cd":[[1,0]]})", "invalid length 1, expected an array of length 2"},
      {R"({"crval":[1,2],"crpix":[3,4],"cd":[[1,0],{}]})", "invalid type: map, expected an array of length 2"},
      {R"({"crval":[1,2],"crpix":[3,4],"cd":[[1,0],[0,"1"]]})", "invalid type: string \"1\", expected f64"},
      // "cd" comes before "crval" in key order.
      {R"({"crval":[1],"cd":[1]})", "invalid type: integer `1`, expected an array of length 2"},
      {R"("wcs")", "invalid type: string \"wcs\", expected struct WcsLite"},
      {"null", "invalid type: null, expected struct WcsLite"},
      {R"({"crval":[1,2],"crpix":[3,4],"cd":[[1,0],[0,1]],"extra":"ignored"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(lib::read_wcs_lite, c.input), c.expected) << c.input;
}

TEST(Records, WcsLiteDefaultsAreTheSameInBothForms) {
  auto o = lib::read_wcs_lite(json::parse(R"({"crval":[10,20],"crpix":[30,40],"cd":[[1,2],[3,4]]})"));
  auto a = lib::read_wcs_lite(json::parse(R"([[10,20],[30,40],[[1,2],[3,4]]])"));
  auto a4 = lib::read_wcs_lite(json::parse(R"([[10,20],[30,40],[[1,2],[3,4]],0.25])"));
  ASSERT_TRUE(o && a && a4);
  for (const auto* w : {&*o, &*a}) {
    EXPECT_EQ(w->k1, 0.0);
    EXPECT_EQ(w->r0, 1.0);
    EXPECT_EQ(w->cd[0][1], 2.0);
    EXPECT_EQ(w->cd[1][0], 3.0);
    EXPECT_EQ(w->crpix[1], 40.0);
  }
  EXPECT_EQ(a4->k1, 0.25);
  EXPECT_EQ(a4->r0, 1.0);
}

TEST(Records, FisheyeLiteDecoding) {
  const char* rot = R"([[1,0,0],[0,1,0],[0,0,1]])";
  auto obj = [&](const std::string& parity) {
    return std::string(R"({"rot":)") + rot + R"(,"f_px":300,"cx":320,"cy":240)" + parity + "}";
  };
  const std::string cases[][2] = {
      {obj(R"(,"parity":1)"), "ok"},
      {obj(R"(,"parity":-1)"), "ok"},
      {obj(""), "missing field `parity`"},
      {obj(R"(,"parity":1.0)"), "invalid type: floating point `1.0`, expected i8"},
      {obj(R"(,"parity":200)"), "invalid value: integer `200`, expected i8"},
      {obj(R"(,"parity":-129)"), "invalid value: integer `-129`, expected i8"},
      {obj(R"(,"parity":null)"), "invalid type: null, expected i8"},
      {R"({"f_px":300})", "missing field `rot`"},
      {std::string(R"({"rot":)") + rot + "}", "missing field `f_px`"},
      {R"({"rot":[[1,0,0],[0,1,0]],"f_px":1,"cx":1,"cy":1,"parity":1})",
       "invalid length 2, expected an array of length 3"},
      {R"({"rot":[[1,0,0],[0,1,0],[0,0]],"f_px":1,"cx":1,"cy":1,"parity":1})",
       "invalid length 2, expected an array of length 3"},
      {R"({"rot":[[1,0,0,0],[0,1,0],[0,0,1]],"f_px":1,"cx":1,"cy":1,"parity":1})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"rot":"r","f_px":1,"cx":1,"cy":1,"parity":1})", "invalid type: string \"r\", expected an array of length 3"},
      {std::string("[") + rot + ",300,320,240,-1]", "ok"},
      {std::string("[") + rot + ",300,320,240]", "invalid length 4, expected struct FisheyeLite with 5 elements"},
      {std::string("[") + rot + ",300,320,240,1,0]", "invalid length 6, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct FisheyeLite"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(lib::read_fisheye_lite, c[0].c_str()), c[1]) << c[0];
  auto f = lib::read_fisheye_lite(json::parse(std::string("[") + rot + ",300,320,240,-1]"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->parity, -1);
  EXPECT_EQ(f->f_px, 300.0);
}

TEST(Records, ZenithFieldDecoding) {
  const Case cases[] = {
      {R"({"ra":1,"dec":2,"unix_ms":3})", "ok"},
      {"[1,2,3]", "ok"},
      {R"({"ra":1,"dec":2})", "missing field `unix_ms`"},
      {R"({"unix_ms":3})", "missing field `ra`"},
      {"[1,2]", "invalid length 2, expected struct ZenithField with 3 elements"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {R"({"ra":1,"dec":null,"unix_ms":3})", "invalid type: null, expected f64"},
      {"7.5", "invalid type: floating point `7.5`, expected struct ZenithField"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(lib::read_zenith_field, c.input), c.expected) << c.input;
}

// An all-sky photo's circle, as the analysis writes it and the page hands it back: a circle
// that cannot be one (no radius, not finite) is an argument error, not a lens scale.
TEST(Records, SkyCircleDecoding) {
  const Case cases[] = {
      {R"({"cx":1063,"cy":561.5,"r":652})", "ok"},
      {"[1063,561.5,652]", "ok"},
      {R"({"cx":1,"cy":2})", "missing field `r`"},
      {"[1,2]", "invalid length 2, expected struct SkyCircle with 3 elements"},
      {R"({"cx":1,"cy":2,"r":"652"})", "invalid type: string \"652\", expected f64"},
      {R"({"cx":1,"cy":2,"r":0})", "invalid value: the sky circle needs a finite centre and a positive radius"},
      {"[1,2,-5]", "invalid value: the sky circle needs a finite centre and a positive radius"},
      {"true", "invalid type: boolean `true`, expected struct SkyCircle"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(lib::read_sky_circle, c.input), c.expected) << c.input;
  const auto back = lib::read_sky_circle(lib::to_json(solve::SkyCircle{1063.25, 561.5, 652}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cx, 1063.25);
  EXPECT_EQ(back->cy, 561.5);
  EXPECT_EQ(back->r, 652.0);
}

TEST(Records, Points) {
  const Case cases[] = {
      {"[1,2,3]", "ok"},
      {"[1,2]", "invalid length 2, expected a tuple of size 3"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {R"({"x":1})", "invalid type: map, expected a tuple of size 3"},
      {"[1,null,3]", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(lib::read_point3, c.input), c.expected) << c.input;
}

TEST(Records, WrittenFormsReadBack) {
  solve::WcsLite w{{10.5, -20.25}, {320, 240}, {{{1e-4, 2e-6}, {-3e-6, 1e-4}}}, 0.01, 400};
  auto back = lib::read_wcs_lite(lib::to_json(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->crval, w.crval);
  EXPECT_EQ(back->cd, w.cd);
  EXPECT_EQ(back->r0, 400.0);
  solve::FisheyeLite f{{{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}}, 350, 640, 360, -1};
  auto fb = lib::read_fisheye_lite(lib::to_json(f));
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->rot, f.rot);
  EXPECT_EQ(fb->parity, -1);
  EXPECT_EQ(lib::to_json(f)["parity"].dump(), "-1");
}

}  // namespace

// A lens fitted whole carries k2 and an optical centre off the image centre: the object form
// reads and writes k2 (written only when it is not 0), and pixel to sky and back is exact over
// the whole frame.
TEST(Records, SecondRadialTermReadsWritesAndMapsBothWays) {
  solve::WcsLite w;
  w.crval = {249, -5};
  w.crpix = {655, 315};
  w.cd = {{{-1.09e-3, 4.2e-4}, {-4.2e-4, -1.09e-3}}};
  w.k1 = -0.28, w.k2 = 0.07, w.r0 = 734.3;
  const json j = lib::to_json(w);
  ASSERT_TRUE(j.contains("k2"));
  auto back = lib::read_wcs_lite(j);
  ASSERT_TRUE(bool(back));
  EXPECT_EQ(back->k2, 0.07);
  solve::WcsLite plain = w;
  plain.k2 = 0;
  EXPECT_FALSE(lib::to_json(plain).contains("k2"));
  EXPECT_EQ(lib::read_wcs_lite(lib::to_json(plain))->k2, 0);
  for (double x = 0; x <= 1280; x += 160)
    for (double y = 0; y <= 720; y += 90) {
      const auto s = solve::wcs_pixel_to_radec(w, x, y);
      const auto p = solve::wcs_radec_to_pixel(w, s.ra, s.dec);
      ASSERT_TRUE(p.has_value());
      EXPECT_LT(std::hypot(p->x - x, p->y - y), 1e-6) << x << "," << y;
    }
}

// A fisheye lens measured apart from the equidistant law carries k: the object form reads and
// writes it (written only when it is not 0; the array form has none), and a pixel at
// r = f theta (1 + k theta^2) from the axis maps theta from it.
TEST(Records, FisheyeLensTermReadsWritesAndMaps) {
  solve::FisheyeLite f{{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 700, 960, 540, 1, -0.04};
  const json j = lib::to_json(f);
  ASSERT_TRUE(j.contains("k"));
  EXPECT_EQ(lib::read_fisheye_lite(j)->k, -0.04);
  solve::FisheyeLite plain = f;
  plain.k = 0;
  EXPECT_FALSE(lib::to_json(plain).contains("k"));
  EXPECT_EQ(lib::read_fisheye_lite(lib::to_json(plain))->k, 0);
  json bad = j;
  bad["k"] = "x";
  EXPECT_FALSE(bool(lib::read_fisheye_lite(bad)));
  for (double th : {0.1, 0.7, 1.2, 1.6}) {
    const double r = f.f_px * th * (1 + f.k * th * th);
    EXPECT_NEAR(solve::fisheye_theta(r, f.f_px, f.k), th, 1e-12);
    const auto s = solve::fisheye_pixel_to_radec(f, f.cx + r, f.cy);  // the axis is the pole
    EXPECT_NEAR(90 - s.dec, th / 0.017453292519943295, 1e-9) << th;
  }
  EXPECT_EQ(solve::fisheye_theta(350, 700, 0), 0.5);
}

// A fisheye lens measured apart from symmetry about its axis carries its eight asymmetric terms:
// the object form reads and writes them (written only when one is not 0), the mapping follows
// them, and a member of another length is an error.
TEST(Records, FisheyeAsymmetricTermsReadWriteAndMap) {
  solve::FisheyeLite f{{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 700, 960, 540, 1, -0.04};
  f.asym = {0.01, 0, 0, 0, 0, 0, 0, 0};
  const json j = lib::to_json(f);
  ASSERT_TRUE(j.contains("asym"));
  EXPECT_EQ(lib::read_fisheye_lite(j)->asym, f.asym);
  solve::FisheyeLite sym = f;
  sym.asym = {};
  EXPECT_FALSE(lib::to_json(sym).contains("asym"));
  EXPECT_EQ(lib::read_fisheye_lite(lib::to_json(sym))->asym, sym.asym);
  json bad = j;
  bad["asym"] = json::array({0.01, 0, 0});
  EXPECT_FALSE(bool(lib::read_fisheye_lite(bad)));
  // a0 moves a point on the +x side out by f theta a0 and one on the -x side in by as much.
  for (double th : {0.3, 1.1}) {
    const double r = f.f_px * th * (1 + f.k * th * th), d = f.f_px * th * f.asym[0];
    const auto plus = solve::fisheye_pixel_to_radec(f, f.cx + r + d, f.cy);
    const auto minus = solve::fisheye_pixel_to_radec(f, f.cx - r + d, f.cy);
    EXPECT_NEAR(90 - plus.dec, th / 0.017453292519943295, 1e-9) << th;
    EXPECT_NEAR(90 - minus.dec, th / 0.017453292519943295, 1e-9) << th;
  }
}

// Where a distortion folds back: rho = u + k1 u^3 + k2 u^5 stops growing.
TEST(Records, FoldOfTheRadialDistortion) {
  struct Row {
    double k1, k2, u, reach;
  };
  const double inf = INFINITY;
  for (const Row r : {Row{0, 0, inf, inf}, Row{0.05, 0, inf, inf}, Row{-0.2, 0, std::sqrt(1 / 0.6), std::sqrt(1 / 0.6) * 2 / 3},
                      Row{-4.0 / 27, 0, 1.5, 1.0}, Row{-0.28, 0.07, inf, inf}, Row{0, -0.1, std::pow(2.0, 0.25), std::pow(2.0, 0.25) * 0.8},
                      Row{-0.3, 0.01, std::sqrt((0.9 - std::sqrt(0.81 - 0.2)) / 0.1), NAN}}) {
    solve::WcsLite w;
    w.k1 = r.k1, w.k2 = r.k2;
    const double u = solve::wcs_fold_u(w), reach = solve::wcs_fold_reach(w);
    if (std::isinf(r.u)) {
      EXPECT_TRUE(std::isinf(u) && std::isinf(reach)) << r.k1 << " " << r.k2;
      continue;
    }
    EXPECT_NEAR(u, r.u, 1e-12) << r.k1 << " " << r.k2;
    const double q = u * u;
    EXPECT_NEAR(1 + 3 * r.k1 * q + 5 * r.k2 * q * q, 0, 1e-12) << r.k1 << " " << r.k2;
    EXPECT_NEAR(reach, std::isnan(r.reach) ? u * (1 + r.k1 * q + r.k2 * q * q) : r.reach, 1e-12) << r.k1 << " " << r.k2;
  }
}

// A sky point past the fold would land mirrored inside the frame: it has no pixel. Short of the
// fold it keeps its distorted place.
TEST(Records, NoPixelPastTheFold) {
  solve::WcsLite w;
  w.crval = {100, 20};
  w.crpix = {640, 360};
  w.cd = {{{-1e-3, 0}, {0, 1e-3}}};
  w.r0 = 734.3;
  w.k1 = -0.2;  // folds at u = 1.29
  solve::WcsLite plain = w;
  plain.k1 = 0;
  for (const double u : {0.5, 1.2, 1.35, 2.0}) {
    const auto s = solve::wcs_pixel_to_radec(plain, 640 + u * w.r0, 360);
    const auto p = solve::wcs_radec_to_pixel(w, s.ra, s.dec);
    if (u > 1.29) {
      EXPECT_FALSE(p.has_value()) << u;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << u;
    EXPECT_NEAR(p->x, 640 + u * w.r0 * (1 - 0.2 * u * u), 1e-6) << u;
    EXPECT_NEAR(p->y, 360, 1e-6) << u;
  }
}
