// Smoke test of the desktop window under Xvfb: the program opens the window, the page loads
// from the corvada: scheme, commands round-trip through the in-window bridge, the tray's
// "start" reaches the page as start-monitor, the save, open and folder dialogs answer and the
// saved path is written once, asset URLs show an image and play a video (the
// clip was made by tests/data/gtk_shell/make_clip.py) but not a file reached by a link out of
// the scope, a screenshot is written, and the tray's "quit" ends with code 0. Local storage
// survives a restart, and closing the window ends the program too.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "support/video_clip.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool program_has_window() {
  std::string cmd = std::string("'") + HC_TEST_PROGRAM + "' --has-window >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The maker's web service on 127.0.0.1: registration (recording the bodies it receives) and
// the version document with its CORS answer.
class FakeMaker {
 public:
  FakeMaker() {
    server_.Post("/api/dovrenet/cameras/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mutex_);
      registrations_.push_back(json::parse(req.body, nullptr, false));
      res.set_content(R"({"camera_id":"cam-window-0123456789abcdef","camera_token":"t"})", "application/json");
    });
    server_.Get("/telechargements/version.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(R"({"version":"0.46.0"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeMaker() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<json> registrations() {
    std::lock_guard g(mutex_);
    return registrations_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<json> registrations_;
};

struct RunResult {
  int exit_code = -1;
  json report;  // the HC-SMOKE line
  std::string output;
};

class WindowSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_has_window()) GTEST_SKIP() << "program built without the desktop window";
    ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0) << "xvfb-run missing (scripts/deps.sh installs it)";
    char tmpl[] = "/tmp/hc-window-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    for (const char* d : {"home/Pictures", "home/Videos", "home/Documents", "outside", "data", "cache", "runtime"})
      fs::create_directories(base_ / d);
    ::chmod((base_ / "runtime").c_str(), 0700);
    // A 3×2 red PNG.
    static const char kPng[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02"
        "\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38\x21\x27"
        "\x07\x41\x0c\x70\x16\x00\x41\x00\x06\x19\x3c\x45\x41\x96\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
        "\x42\x60\x82";
    std::ofstream(base_ / "home/Pictures/sky.png", std::ios::binary).write(kPng, sizeof kPng - 1);
    std::ofstream(base_ / "outside/secret.png", std::ios::binary).write(kPng, sizeof kPng - 1);
    for (const char* f : {"home/Documents/a.png", "home/Documents/b.png"})
      std::ofstream(base_ / f, std::ios::binary).write(kPng, sizeof kPng - 1);
    fs::create_symlink(base_ / "outside/secret.png", base_ / "home/Pictures/out.png");
    fs::copy_file(fs::path(HC_TEST_DATA_DIR) / "gtk_shell/clip.webm", base_ / "home/Videos/clip.webm");
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  // The test build by default; `seconds` bounds the whole run (then the exit code is 124).
  RunResult run_window(const std::string& end = "quit", const std::string& extra_env = "",
                       const char* program = HC_TEST_PROGRAM, int seconds = 560) {
    const std::string b = base_.string();
    const std::string cmd = "cd '" + b + "' && env -u WAYLAND_DISPLAY HC_WEB_SERVICE_ORIGIN='" + maker_.origin() +
                            "' no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 " + extra_env + " HC_WINDOW_SMOKE_END=" + end + " HOME='" + b + "/home' XDG_DATA_HOME='" + b +
                            "/data' XDG_CACHE_HOME='" + b + "/cache' XDG_RUNTIME_DIR='" + b +
                            "/runtime' HC_WINDOW_SMOKE='" + b + "/shot.png' HC_WINDOW_SMOKE_ASSET='" + b +
                            "/home/Pictures/sky.png' HC_WINDOW_SMOKE_REFUSED='" + b +
                            "/home/Pictures/out.png' HC_WINDOW_SMOKE_VIDEO='" + b +
                            "/home/Videos/clip.webm' HC_WINDOW_SMOKE_DIALOG_DIR='" + b + "/home/Documents' timeout " + std::to_string(seconds) + " xvfb-run -a -s '-screen 0 1400x900x24' '" + program +
                            "' 2>'" + b + "/stderr.txt'";
    RunResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) r.output += buf;
    int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto pos = r.output.find("HC-SMOKE ");
    if (pos != std::string::npos) {
      auto end = r.output.find('\n', pos);
      r.report = json::parse(r.output.substr(pos + 9, end - pos - 9), nullptr, false);
    }
    return r;
  }

  std::string stderr_text() const {
    std::ifstream in(base_ / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path base_;
  FakeMaker maker_;
};

TEST_F(WindowSmoke, PageBridgeTrayScreenshotAndQuit) {
  RunResult first = run_window();
  ASSERT_EQ(first.exit_code, 0) << first.output << stderr_text();
  ASSERT_TRUE(first.report.is_object()) << first.output << stderr_text();
  const json& page = first.report["page"];

  EXPECT_EQ(page["href"], "corvada://localhost/index.html");
  EXPECT_EQ(page["inWindow"], true);
  EXPECT_EQ(page["radiant"]["day_of_year"], 228);
  EXPECT_TRUE(page["radiant"]["active"].is_array());
  EXPECT_EQ(page["notFound"], "Command no_such_command not found");
  EXPECT_EQ(page["argError"], "command radiant_status missing required key unixMs");
  EXPECT_EQ(page["version"], "0.45.0");
  EXPECT_EQ(page["info"]["dialogs"], true);
  EXPECT_EQ(page["info"]["version"], "0.45.0");
  EXPECT_EQ(page["info"]["window"], true);
  EXPECT_EQ(page["info"]["system"], "Linux");
  EXPECT_EQ(page["info"]["shell"], "WebKitGTK");
  EXPECT_EQ(page["opener"], "adresse refusée : seules les adresses http: et https: s'ouvrent");
  EXPECT_EQ(page["jsType"], "text/javascript; charset=utf-8");
  const std::string csp = page["csp"];
  EXPECT_EQ(csp.rfind("default-src 'self'; ", 0), 0u) << csp;
  EXPECT_NE(csp.find("media-src 'self' asset: http://127.0.0.1:"), std::string::npos) << csp;
  // The page reads a video's frame rate from its container through the asset origin.
  EXPECT_NE(csp.find("connect-src 'self' ipc: corvada://localhost http://127.0.0.1:"), std::string::npos) << csp;

  // Local files through asset URLs: an image, a video that plays, seeks and can be read back
  // from a canvas, and an image reached by a link out of Pictures, which is refused.
  EXPECT_EQ(page["image"], (json{{"height", 2}, {"width", 3}}));
  const json& video = page["video"];
  EXPECT_EQ(video["loaded"], "ok") << video;
  EXPECT_EQ(video["width"], 64);
  EXPECT_EQ(video["duration"], 3);
  EXPECT_EQ(video["seeked"], "ok") << video;
  EXPECT_EQ(video["time"], 2);
  EXPECT_EQ(video["pixels"], 64 * 48 * 4) << video;
  EXPECT_EQ(page["refused"], "refused");
  EXPECT_EQ(page["afterNavigation"], "corvada://localhost/index.html");

  // The network panel: the station describes the computer it runs on, and the version line
  // comes from the page's own request (the window's policy and the service's CORS answer).
  EXPECT_EQ(page["hardware"], "Linux + WebKitGTK Corvada v0.45 Lumivard");
  const std::string host = maker_.origin().substr(7);
  EXPECT_EQ(page["appver"], "0.45.0 → 0.46.0 disponible sur " + host + "/corvada") << page;
  EXPECT_EQ(page["status"], "Connecté") << page["connectLine"];
  EXPECT_EQ(page["nodeId"], "cam-window-0123456789abcdef") << page["connectLine"];
  const auto regs = maker_.registrations();
  ASSERT_GE(regs.size(), 1u);
  EXPECT_EQ(regs[0]["label"], "Linux + WebKitGTK Corvada v0.45 Lumivard");
  EXPECT_EQ(regs[0]["latitude"], 45.188);

  const json& window = first.report["window"];
  EXPECT_EQ(window["title"], "Halvorn Corvada — station locale de revue du ciel");
  EXPECT_EQ(window["width"], 1280);
  EXPECT_EQ(window["height"], 800);
  EXPECT_EQ(window["resizable"], true);
  EXPECT_EQ(window["icons"], 2);
  // The indicator's title carries the tooltip text (an indicator has no tooltip of its own).
  EXPECT_EQ(first.report["tray"],
            (json{{"title", "Halvorn Corvada — Corvada du Ciel"},
                  {"items", json::array({{{"enabled", true}, {"id", "show"}, {"text", "Afficher Corvada"}},
                                         {{"enabled", true}, {"id", "start"}, {"text", "Démarrer surveillance"}},
                                         {{"enabled", true}, {"id", "quit"}, {"text", "Quitter"}}})}}));

  // Two clicks on "Démarrer surveillance": two events with null payloads.
  EXPECT_EQ(first.report["events"], json::array({nullptr, nullptr}));

  // The real file choosers, answered as a user would; the saved path is writable once.
  const std::string docs = (base_ / "home/Documents").string();
  const json& dialogs = first.report["dialogs"];
  EXPECT_EQ(dialogs["saved"], docs + "/rapport-test.html");
  EXPECT_EQ(dialogs["written"], true);
  EXPECT_EQ(dialogs["second"], "écriture refusée : l'emplacement doit être choisi dans la boîte d'enregistrement");
  {
    std::ifstream in(base_ / "home/Documents/rapport-test.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>é</p>");
  }
  EXPECT_EQ(dialogs["opened"], json::array({docs + "/a.png", docs + "/b.png"}));
  EXPECT_EQ(dialogs["folder"], docs);
  ASSERT_EQ(dialogs["seen"].size(), 3u) << dialogs;
  EXPECT_EQ(dialogs["seen"][0], (json{{"action", "save"}, {"filters", {"HTML"}}, {"multiple", false},
                                      {"name", "rapport-test.html"}, {"title", "Enregistrer le rapport"}}));
  EXPECT_EQ(dialogs["seen"][1], (json{{"action", "open"}, {"filters", {"Images ciel"}}, {"multiple", true}, {"title", "Ouvrir"}}));
  EXPECT_EQ(dialogs["seen"][2]["action"], "folder");
  EXPECT_EQ(dialogs["seen"][2]["title"], "Choisir un dossier d'images du ciel");

  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((base_ / "shot.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << "screenshot missing or unreadable";
  EXPECT_GE(w, 640);
  EXPECT_GE(h, 400);
  std::map<unsigned, long> counts;
  for (long i = 0; i < long(w) * h; ++i) ++counts[(px[3 * i] << 16) | (px[3 * i + 1] << 8) | px[3 * i + 2]];
  stbi_image_free(px);
  long mode = 0;
  for (const auto& [c, k] : counts) mode = std::max(mode, k);
  EXPECT_GT(counts.size(), 16u) << "screenshot is blank";
  EXPECT_LT(mode, long(w) * h * 99 / 100) << "screenshot is blank";

  struct stat st {};
  ASSERT_EQ(::stat((base_ / "data/fr.halvorn.corvada").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(page["storedRuns"], nullptr);

  EXPECT_EQ(page["camera"], true);

  // Local storage is kept under the data folder across a restart; closing the window ends
  // the program with code 0.
  RunResult second = run_window("close");
  ASSERT_EQ(second.exit_code, 0) << second.output << stderr_text();
  EXPECT_EQ(second.report["page"]["storedRuns"], "1");
  // The second save replaced the report after the confirmation; the grant held once more.
  EXPECT_EQ(second.report["dialogs"]["written"], true);
  EXPECT_EQ(second.report["dialogs"]["saved"], docs + "/rapport-test.html");
}

// The released program has no smoke driver: with the same settings as above the window stays
// open until the run's time is up (the test build's driver has quit long before) and writes no
// screenshot and no report.
TEST_F(WindowSmoke, TheReleasedProgramIgnoresTheSmokeSwitch) {
  RunResult r = run_window("quit", "", HC_PROGRAM, 15);
  EXPECT_EQ(r.exit_code, 124) << r.output << stderr_text();
  EXPECT_EQ(r.output.find("HC-SMOKE"), std::string::npos) << r.output;
  EXPECT_EQ(stderr_text().find("HC-SMOKE"), std::string::npos) << stderr_text();
  EXPECT_FALSE(fs::exists(base_ / "shot.png"));
}

// The window's Video stage: a clip of the tests' generator (a satellite crossing), written as
// I420 in video range and encoded to VP8/WebM by GStreamer, is analysed by the page's video
// runner through the in-window bridge, its frames pumped on the engine's per-frame callback
// (turned on by the window), to a report with the satellite's event and its card.
TEST_F(WindowSmoke, VideoStageAnalysesAGeneratedClipToAReport) {
  const auto clip = test_support::make_clip("satellite");
  const fs::path raw = base_ / "satellite.i420";
  {
    std::ofstream out(raw, std::ios::binary);
    std::string chroma(clip.width * clip.height / 2, char(128));
    for (const auto& f : clip.frames) {
      std::string luma(f.pixels.size(), '\0');
      for (std::size_t i = 0; i < f.pixels.size(); ++i) luma[i] = char((16 * 255 + 219 * f.pixels[i] + 127) / 255);
      out << luma << chroma;
    }
  }
  const fs::path webm = base_ / "home/Videos/satellite.webm";
  const std::string encode = "/usr/bin/python3 '" + (fs::path(HC_TEST_DATA_DIR) / "gtk_shell/make_clip.py").string() + "' '" +
                             raw.string() + "' " + std::to_string(clip.width) + " " + std::to_string(clip.height) +
                             " 25 '" + webm.string() + "' >/dev/null";
  ASSERT_EQ(std::system(encode.c_str()), 0) << encode;

  RunResult r = run_window("quit", "HC_WINDOW_SMOKE_VIDEO_RUN='" + webm.string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.output << stderr_text();
  const json& run = r.report["video_run"];
  ASSERT_TRUE(run.is_object()) << r.output;
  EXPECT_EQ(run["rvfc"], true) << run;
  EXPECT_EQ(run["crossOrigin"], "anonymous") << run;
  // The callback is offered once the window turns its feature on: the file then plays. Where
  // the engine never calls it back (a software compositor under Xvfb), the pump steps through
  // the file by seeks, on the callback or on animation frames.
  EXPECT_TRUE(run["pump"] == "play" || run["pump"] == "video-frame" || run["pump"] == "animation-frame") << run;
  EXPECT_EQ(run["width"], 320) << run;
  ASSERT_TRUE(run["report"].is_object()) << run;
  const json& report = run["report"];
  EXPECT_EQ(report["file"], "satellite.webm");
  EXPECT_EQ(report["width"], 320);
  EXPECT_EQ(report["height"], 240);
  EXPECT_EQ(report["frames"], run["pushed"]);
  // The runner steps through the file: every frame is analysed, here as in the browser.
  EXPECT_EQ(report["frames"], clip.frames.size()) << run;
  EXPECT_NE(run["summary"].get<std::string>().find(" — " + std::to_string(clip.frames.size()) + " / " +
                                                    std::to_string(clip.frames.size()) + " frames analysées (6.8 s à 25 img/s)"),
            std::string::npos)
      << run;
  int satellites = 0;
  for (const auto& e : report["events"]) satellites += e["class"] == "satellite";
  EXPECT_EQ(satellites, 1) << run;
  // One card per event of a short report (fixe sources folded away, at most 12 per class).
  std::size_t shown = 0;
  std::map<std::string, std::size_t> per_class;
  for (const auto& e : report["events"]) per_class[e["class"].get<std::string>()]++;
  for (const auto& [cls, n] : per_class) shown += cls == "fixe" ? 0 : std::min<std::size_t>(n, 12);
  EXPECT_EQ(run["cards"], shown) << run;
  EXPECT_EQ(run["summary"].get<std::string>().rfind("satellite.webm — ", 0), 0u) << run;
}

// The lab in the window: "spiral" at 100 000 particles draws a canvas that is not blank, and the
// page's own downloads land in Downloads: the screenshot under its name, two links of one name
// numbered, a blob: link under its plain name; a link to another origin downloads nothing.
TEST_F(WindowSmoke, LabDrawsAndItsDownloadsLandInDownloads) {
  RunResult r = run_window("quit", "HC_WINDOW_SMOKE_COSMOS=1");
  ASSERT_EQ(r.exit_code, 0) << r.output << stderr_text();
  const json& lab = r.report["cosmos"];
  ASSERT_TRUE(lab.is_object()) << r.output;
  ASSERT_EQ(lab["webgl2"], true) << lab;
  EXPECT_EQ(lab["href"], "corvada://localhost/index.html");
  EXPECT_EQ(lab["n"], 100000);
  const std::string caption = lab["caption"];
  EXPECT_EQ(caption.rfind("Galaxie spirale — 100", 0), 0u) << caption;
  EXPECT_NE(caption.find(" particules • CPU multi-thread ("), std::string::npos) << caption;
  const json& canvas = lab["canvas"];
  EXPECT_GE(canvas["width"].get<int>(), 640);
  EXPECT_GT(canvas["bright"].get<int>(), 200) << canvas;
  EXPECT_GT(canvas["colours"].get<int>(), 64) << canvas;

  const fs::path dl = base_ / "home/Downloads";
  ASSERT_EQ(lab["saved"].size(), 4u) << lab["saved"];
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dl)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "blob.txt");
  EXPECT_EQ(names[1].rfind("halvorn-cosmos-", 0), 0u) << names[1];
  EXPECT_EQ(names[1].substr(names[1].size() - 4), ".png");
  EXPECT_EQ(names[2], "meme-nom (1).txt");
  EXPECT_EQ(names[3], "meme-nom.txt");
  const auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(dl / "meme-nom.txt"), "un");
  EXPECT_EQ(slurp(dl / "meme-nom (1).txt"), "deux");
  EXPECT_EQ(slurp(dl / "blob.txt"), "trois");
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load((dl / names[1]).c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << "the screenshot is not a PNG";
  stbi_image_free(px);
  EXPECT_EQ(w, canvas["width"].get<int>());
  EXPECT_EQ(h, canvas["height"].get<int>());
}

// The tray's start runs the night watch in the window: the camera comes through WebKitGTK
// (its mock capture devices, turned on by the test hook only), frames are counted, and a stop
// shows the morning review. Without the hook's switch there is no camera at all under Xvfb.
TEST_F(WindowSmoke, TrayStartRunsTheNightWatchOnAMockCamera) {
  RunResult r = run_window("quit", "HC_WINDOW_SMOKE_WATCH=1");
  ASSERT_EQ(r.exit_code, 0) << r.output << stderr_text();
  ASSERT_TRUE(r.report.is_object()) << r.output << stderr_text();
  const json& watch = r.report["watch"];
  EXPECT_EQ(watch["started"], true) << watch;
  EXPECT_EQ(watch["cameraError"], false) << watch;
  EXPECT_GE(watch["frames"].get<int>(), 100) << watch;
  EXPECT_TRUE(watch["engine"] == "CPU" || watch["engine"] == "CUDA") << watch;
  const std::string stopped = watch["stopped"].is_string() ? watch["stopped"].get<std::string>() : "";
  EXPECT_EQ(stopped.rfind("☀️ Veille terminée : ", 0), 0u) << watch;
  EXPECT_NE(stopped.find("sur 1 segment,"), std::string::npos) << watch;
  EXPECT_EQ(watch["review"], true) << watch;
  EXPECT_EQ(watch["armed"], nullptr) << "a manual stop disarms the watch";
}

}  // namespace
