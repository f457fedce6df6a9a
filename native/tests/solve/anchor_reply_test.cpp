// The solve_field reply made from the solver's record: every way of not solving with its exact
// text (the fit failures included, which no synthetic field reaches), and the members a solved
// record brings to each projection.
#include <gtest/gtest.h>

#include "lib/reply.hpp"
#include "lib/solve_json.hpp"

namespace {

using lib::json;
using O = solve::SolveOutcome;

// The whole reply text is compared, so a member that should be absent fails a row as surely as a
// wrong value. The usable count shows how this matters: 120 is a member of its own for no_match, 7
// appears only inside the reason for too_few_sources, and the 40 and 45 of the two failed fits
// appear nowhere.
TEST(AnchorReply, UnsolvedOutcomes) {
  struct Row {
    O outcome;
    std::size_t n_detected, n_usable;
    std::uint64_t solve_ms;
    // Members are expected in alphabetical order. The raw strings need the j delimiter because
    // some reasons end in a parenthesis just before the closing quote, as in "(7)", which would
    // end a plain raw string early.
    const char* reply;
  };
  const Row rows[] = {
      {O::unrealistic_field, 4000, 0, 0,
       R"j({"n_detected":4000,"reason":"champ demandé irréaliste (max 250°)","solved":false})j"},
      {O::too_few_sources, 12, 7, 0, R"j({"n_detected":12,"reason":"moins de 8 étoiles exploitables (7)","solved":false})j"},
      {O::no_match, 300, 120, 1502,
       R"j({"n_detected":300,"n_usable":120,"reason":"aucun appariement d'étoiles convaincant (champ estimé erroné, )j"
       R"j(nuages, ou trop peu de vraies étoiles)","solve_ms":1502,"solved":false})j"},
      {O::tan_fit_unstable, 50, 40, 31, R"j({"n_detected":50,"reason":"ajustement WCS instable","solve_ms":31,"solved":false})j"},
      {O::fisheye_fit_unstable, 60, 45, 9,
       R"j({"n_detected":60,"reason":"ajustement fisheye instable","solve_ms":9,"solved":false})j"},
  };
  for (const auto& r : rows) {
    // A fresh result for each row, so no value carries over from the row before.
    solve::SolveResult res;
    res.outcome = r.outcome, res.n_detected = r.n_detected, res.n_usable = r.n_usable, res.solve_ms = r.solve_ms;
    EXPECT_EQ(lib::to_json_text(lib::solve_result_json(res)), r.reply) << int(r.outcome);
  }
}

// A solved record with neither wcs nor fisheye set; each test adds the projection it checks. The
// figures agree with each other: 2 matched of 80 usable gives the inlier ratio 0.025, and matched
// holds those 2 stars.
solve::SolveResult solved_record() {
  solve::SolveResult r;
  r.outcome = O::solved;
  r.n_detected = 90, r.n_usable = 80, r.n_matched = 2, r.solve_ms = 40;
  r.ra_center = 10.5, r.dec_center = -20.25, r.fov_x_deg = 40, r.pixel_scale_arcsec = 75, r.rotation_deg = 12.5;
  r.parity = -1, r.inlier_ratio = 0.025, r.residual_arcmin = 1.5, r.solid = true, r.fov_bin_used = 0.97;
  // The second star has no name, to show that its reply entry leaves the member out instead of
  // giving null.
  r.matched = {{7, 1.5, 2.5, 101.25, -16.75, -1.5, "Sirius"}, {9, 3, 4, 5, 6, 4.25, std::nullopt}};
  return r;
}

TEST(AnchorReply, TangentPlaneMembers) {
  auto r = solved_record();
  // The expected text below shows the order of these values: crval, crpix, the cd matrix, k1, then
  // r0.
  r.wcs = solve::WcsLite{{10.5, -20.25}, {960, 540}, {{{1e-4, 0}, {0, -1e-4}}}, 0, 1101};
  const json j = lib::solve_result_json(r);
  EXPECT_EQ(lib::to_json_text(j),
            R"j({"dec_center":-20.25,"distortion_k1":0.0,"fov_bin_used":0.97,"fov_x_deg":40.0,"inlier_ratio":0.025,)j"
            R"j("matched":[{"dec":-16.75,"mag":-1.5,"name":"Sirius","ra":101.25,"source_id":7,"x":1.5,"y":2.5},)j"
            R"j({"dec":6.0,"mag":4.25,"ra":5.0,"source_id":9,"x":3.0,"y":4.0}],"n_detected":90,"n_matched":2,)j"
            R"j("note":"Ancrage local, hors ligne. Aucune distorsion d'objectif significative détectée.","parity":-1,)j"
            R"j("pixel_scale_arcsec":75.0,"quality":"solide","ra_center":10.5,"residual_arcmin":1.5,"rotation_deg":12.5,)j"
            R"j("schema":"halvorn-corvada/sky-anchor@1","solve_ms":40,"solved":true,)j"
            R"j("wcs":{"cd":[[0.0001,0.0],[0.0,-0.0001]],"crpix":[960.0,540.0],"crval":[10.5,-20.25],"k1":0.0,"r0":1101.0}})j");
  // A measured distortion changes the note; the observer's direction of the centre comes when given.
  r.wcs->k1 = -0.05, r.solid = false, r.center_azel = astro::AzEl{200.5, 30.25};
  const json d = lib::solve_result_json(r);
  EXPECT_EQ(d["note"], "Ancrage local, hors ligne. Distorsion radiale de l'objectif mesurée et corrigée (v2).");
  EXPECT_EQ(d["distortion_k1"], -0.05);
  EXPECT_EQ(d["quality"], "incertaine");
  EXPECT_EQ(lib::to_json_text(d["center_azel"]), R"j({"az":200.5,"el":30.25})j");
  // k1 0 from a radial fit that measured nothing does not say the lens is free of distortion; a
  // measured k1 is said measured whatever the flag.
  r.wcs->k1 = 0, r.distortion_unmeasured = true;
  const json u = lib::solve_result_json(r);
  EXPECT_EQ(u["note"], "Ancrage local, hors ligne. Distorsion de l'objectif non mesurée : l'ajustement radial n'a pas abouti.");
  EXPECT_EQ(u["distortion_k1"], 0.0);
  // The unmeasured flag is still true from the step above, so this checks that a nonzero k1 wins
  // over it.
  r.wcs->k1 = -0.05;
  EXPECT_EQ(lib::solve_result_json(r)["note"],
            "Ancrage local, hors ligne. Distorsion radiale de l'objectif mesurée et corrigée (v2).");
}

TEST(AnchorReply, FisheyeMembers) {
  auto r = solved_record();
  // The values are given as rotation, focal length, centre x and y, then parity, while the reply
  // sorts them by name.
  r.fisheye = solve::FisheyeLite{{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 512.5, 800, 600, -1};
  const json j = lib::solve_result_json(r);
  EXPECT_EQ(j["projection"], "fisheye-equidistant");
  EXPECT_EQ(j["f_px"], 512.5);
  EXPECT_EQ(lib::to_json_text(j["fisheye"]),
            R"j({"cx":800.0,"cy":600.0,"f_px":512.5,"parity":-1,"rot":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]})j");
  EXPECT_EQ(j["note"],
            "Ancrage FISHEYE (projection équidistante r = f·θ) — champ total mesuré, focale auto-calibrée. Les "
            "événements de la veille tout-ciel reçoivent leur az/él par ce modèle.");
  // The record does carry a rotation of 12.5, so its absence shows that the fisheye reply drops
  // it; wcs and center_azel were never set here.
  for (const char* absent : {"rotation_deg", "wcs", "distortion_k1", "center_azel"})
    EXPECT_FALSE(j.contains(absent)) << absent;
}

}  // namespace
