// The GPU stage path on a device double: the order of device operations with their error
// prefixes, buffers released on every path, launch shapes, and the CPU fall-back with its note.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/fake_device.hpp"
#include "lib/labels.hpp"
#include "lib/report_json.hpp"
#include "pipeline/cuda_engine.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using gpu_test::FakeDevice;

// Runs the GPU analysis path on a FakeDevice and checks the order of device calls, error texts,
// buffer release, launch shapes and the fall-back to the CPU. The table kOps ties the tests
// together: its row number is the fake's operation number, so a test sets fail_at to a row and
// expects that row's text. Kernels do nothing here, so computed pixels are not judged; the
// fall-back tests compare with a pure CPU run instead. Their frame comes from sky, a repeatable
// background between 0.10 and 0.22 with a 3 x 3 star centred on x 30, y 20.
std::vector<float> sky(std::uint64_t w, std::uint64_t h) {
  std::vector<float> f(w * h);
  for (std::uint64_t i = 0; i < f.size(); ++i) f[i] = 0.1f + 0.01f * static_cast<float>((i * 7919) % 13);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) f[(20 + dy) * w + 30 + dx] = 0.9f;  // one bright star
  return f;
}

// Every device operation of one GPU analysis in issue order, with the prefix its failure
// carries. The frame and the weights are each an allocation followed by a copy.
struct Op {
  // Names the step; the full error is this text followed directly by driver_text.
  const char* prefix;
  // Follows from the kind of call, as the fake has one text each for allocation, copy, launch and
  // synchronize.
  const char* driver_text;
};
// Order and length must match run_gpu_stages exactly: one device call added or moved there shifts
// the rows after it. Row 0 is the frame's allocation, row 1 its copy, row 2 the first sync.
// Releases and kernel lookups have no row, because the fake does not number them.
const std::vector<Op> kOps = {
    {"htod frame: ", FakeDevice::kOutOfMemory},   {"htod frame: ", FakeDevice::kInvalidValue},
    {"sync: ", FakeDevice::kIllegalAddress},      {"alloc mean: ", FakeDevice::kOutOfMemory},
    {"alloc sigma: ", FakeDevice::kOutOfMemory},  {"tile_stats: ", FakeDevice::kLaunchFailed},
    {"sync: ", FakeDevice::kIllegalAddress},
    // The settled tile grids: read back, floored and filled on the host, copied back.
    {"dtoh mean: ", FakeDevice::kInvalidValue},   {"dtoh sigma: ", FakeDevice::kInvalidValue},
    {"htod mean: ", FakeDevice::kInvalidValue},   {"htod sigma: ", FakeDevice::kInvalidValue},
    {"alloc a: ", FakeDevice::kOutOfMemory},
    {"bg_subtract: ", FakeDevice::kLaunchFailed}, {"sync: ", FakeDevice::kIllegalAddress},
    {"htod weights: ", FakeDevice::kOutOfMemory}, {"htod weights: ", FakeDevice::kInvalidValue},
    {"alloc b: ", FakeDevice::kOutOfMemory},      {"gauss_h: ", FakeDevice::kLaunchFailed},
    {"gauss_v: ", FakeDevice::kLaunchFailed},     {"sync: ", FakeDevice::kIllegalAddress},
    // The filtered map's noise per tile.
    {"alloc fmean: ", FakeDevice::kOutOfMemory},  {"alloc fsigma: ", FakeDevice::kOutOfMemory},
    {"tile_stats filtered: ", FakeDevice::kLaunchFailed}, {"sync: ", FakeDevice::kIllegalAddress},
    {"dtoh fsigma: ", FakeDevice::kInvalidValue},
    {"alloc mask: ", FakeDevice::kOutOfMemory},   {"alloc max: ", FakeDevice::kOutOfMemory},
    {"snr_mask: ", FakeDevice::kLaunchFailed},    {"sync: ", FakeDevice::kIllegalAddress},
    {"alloc hist: ", FakeDevice::kOutOfMemory},   {"hist256: ", FakeDevice::kLaunchFailed},
    {"sync: ", FakeDevice::kIllegalAddress},      {"alloc prev: ", FakeDevice::kOutOfMemory},
    {"alloc prev snr: ", FakeDevice::kOutOfMemory}, {"downsample img: ", FakeDevice::kLaunchFailed},
    {"downsample snr: ", FakeDevice::kLaunchFailed}, {"sync: ", FakeDevice::kIllegalAddress},
    {"dtoh mean: ", FakeDevice::kInvalidValue},   {"dtoh sigma: ", FakeDevice::kInvalidValue},
    {"dtoh mask: ", FakeDevice::kInvalidValue},   {"dtoh hist: ", FakeDevice::kInvalidValue},
    {"dtoh max: ", FakeDevice::kInvalidValue},    {"dtoh prev: ", FakeDevice::kInvalidValue},
    {"dtoh prev snr: ", FakeDevice::kInvalidValue},
};

// Compared as an exact list, order included. Five of these names also occur in a CPU run; the
// transfer, the GPU previews and the copy back are what set a GPU run apart.
const std::vector<std::string> kGpuStages = {
    "Transfert GPU", "Fond de ciel (tuiles σ-clip)", "Soustraction du fond", "Filtrage adapté (PSF)",
    "Carte SNR + segmentation", "Histogramme", "Previews GPU", "Rapatriement CPU"};

std::vector<std::string> names(const std::vector<pipeline::StageTiming>& stages) {
  std::vector<std::string> out;
  for (const auto& s : stages) out.push_back(s.name);
  return out;
}

TEST(GpuStages, EachFailingOperationGivesItsPrefixAndReleasesEveryBuffer) {
  const std::uint64_t w = 65, h = 65;
  const auto frame = sky(w, h);
  pipeline::AnalysisParams params;
  for (std::size_t i = 0; i < kOps.size(); ++i) {
    SCOPED_TRACE("operation " + std::to_string(i));
    // A new device for each row, so that neither the operation count nor a buffer carries over
    // from the previous failure.
    auto dev = std::make_shared<FakeDevice>();
    // May be set before the engine is built: building it consumes no operation number, so number 0
    // is still the frame's allocation.
    dev->fail_at = static_cast<int>(i);
    auto engine = gpu_test::fake_engine(dev);
    ASSERT_TRUE(engine);
    auto r = pipeline::run_gpu_stages(*engine, frame, w, h, params, w, h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(kOps[i].prefix) + kOps[i].driver_text);
    // The failed call is counted as well, hence the + 1: when row 5, the first tile_stats launch,
    // fails, ops is 6.
    EXPECT_EQ(dev->ops, static_cast<int>(i) + 1) << "nothing runs after the failed step";
    // live holds buffers not yet released and bad_releases counts releases of unknown pointers, so
    // the two checks catch both a leak and a double release.
    EXPECT_TRUE(dev->live.empty());
    EXPECT_EQ(dev->bad_releases, 0);
  }
}

TEST(GpuStages, SuccessfulPathTimesEightStagesAndLaunchesWithTheTableShapes) {
  const std::uint64_t w = 65, h = 65;  // a 2 x 2 tile grid whose far tiles are 1 px wide
  const auto frame = sky(w, h);
  auto dev = std::make_shared<FakeDevice>();
  auto engine = gpu_test::fake_engine(dev);
  pipeline::AnalysisParams params;
  auto r = pipeline::run_gpu_stages(*engine, frame, w, h, params, w, h);
  ASSERT_TRUE(r.ok()) << r.error();
  // fail_at keeps its default of -1, which no operation number equals, so a full run must use each
  // row of the table once.
  EXPECT_EQ(dev->ops, static_cast<int>(kOps.size()));
  EXPECT_TRUE(dev->live.empty());
  EXPECT_EQ(names(r->stages), kGpuStages);
  EXPECT_EQ(r->kind, "cuda");
  EXPECT_EQ(r->label, "CUDA — Fake RTX");
  EXPECT_EQ(r->tiles_x, 2u);
  EXPECT_EQ(r->tiles_y, 2u);
  EXPECT_EQ(r->mask.size(), w * h);
  EXPECT_EQ(r->histogram.size(), 256u);
  EXPECT_EQ(r->preview.size(), w * h);
  EXPECT_EQ(r->snr_preview.size(), w * h);

  // The norm is the sum of the squared weights. It is compared exactly, so it has to be added up
  // in float and in the same order as in the pipeline.
  float norm = 0.0f;
  for (float v : pipeline::gaussian_weights(params.psf_fwhm).weights) norm += v * v;
  EXPECT_EQ(r->filter_norm, norm);

  struct Shape {
    const char* kernel;
    unsigned gx, gy;
  };
  // Rounds up: 65 * 65 = 4225 pixels, and (4225 + 255) / 256 gives 17. Sixteen blocks would cover
  // only 4096 pixels.
  const unsigned px_blocks = (65 * 65 + 255) / 256;  // 17
  // tile_stats runs on the frame and again on the filtered map, with one block per tile; the other
  // kernels get a flat row of blocks. downsample runs once for the image and once for the SNR map.
  const std::vector<Shape> expected = {{"tile_stats", 2, 2},        {"bg_subtract", px_blocks, 1},
                                       {"gauss_h", px_blocks, 1},   {"gauss_v", px_blocks, 1},
                                       {"tile_stats", 2, 2},        {"snr_mask", px_blocks, 1},  {"hist256", px_blocks, 1},
                                       {"downsample", px_blocks, 1}, {"downsample", px_blocks, 1}};
  ASSERT_EQ(dev->launches.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(dev->launches[i].kernel, expected[i].kernel);
    EXPECT_EQ(dev->launches[i].grid.x, expected[i].gx) << expected[i].kernel;
    EXPECT_EQ(dev->launches[i].grid.y, expected[i].gy) << expected[i].kernel;
    EXPECT_EQ(dev->launches[i].block.x, 256u);
    EXPECT_EQ(dev->launches[i].block.y, 1u);
  }
  // About 13 bytes per pixel: frame, A and B floats, the mask byte.
  std::size_t bytes = 0;
  for (auto s : dev->alloc_sizes) bytes += s;
  // Three float planes and one mask byte make 4 * 3 + 1 = 13 bytes, so 54925 for this frame. It is
  // a lower bound, since tile grids, weights, histogram and previews add to it.
  EXPECT_GE(bytes, 13u * w * h);
}

TEST(GpuStages, HistogramGridIsCappedAndPreviewGridFollowsThePreview) {
  const std::uint64_t w = 2000, h = 1000;  // preview 1600 x 800
  std::vector<float> frame(w * h, 0.2f);
  auto dev = std::make_shared<FakeDevice>();
  auto engine = gpu_test::fake_engine(dev);
  auto r = pipeline::run_gpu_stages(*engine, frame, w, h, pipeline::AnalysisParams{}, 1600, 800);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(dev->launches.size(), 9u);
  EXPECT_EQ(dev->launches[0].grid.x, 32u);  // ceil(2000 / 64)
  EXPECT_EQ(dev->launches[0].grid.y, 16u);  // ceil(1000 / 64)
  EXPECT_EQ(dev->launches[6].kernel, "hist256");
  // Without the cap, 2000000 pixels would need 7813 blocks.
  EXPECT_EQ(dev->launches[6].grid.x, 1024u);
  // Preview pixels decide this grid, not frame pixels: 1600 * 800 / 256 = 5000 blocks. The 65 x 65
  // test cannot tell the two apart, because its preview is as large as its frame.
  EXPECT_EQ(dev->launches[7].grid.x, (1600u * 800u + 255u) / 256u);
}

TEST(GpuStages, MissingKernelIsNamed) {
  auto dev = std::make_shared<FakeDevice>();
  // The lookup returns null for this name only, and one absent kernel is enough to refuse the
  // whole engine.
  dev->missing = {"snr_mask"};
  auto e = pipeline::engine_on_device("Fake", dev);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "kernel snr_mask introuvable");
  auto k = platform::load_kernel(dev, "gauss_v");
  ASSERT_TRUE(k.ok());
  // The loaded kernel shares ownership of its device.
  EXPECT_EQ(k->device, dev);
}

// Through the entry: a failed step runs the CPU path, whose result the report carries, and the
// first note says why.
TEST(GpuFallback, FailedStepGivesTheCpuReportWithTheNote) {
  const std::uint64_t w = 65, h = 65;
  const auto frame = sky(w, h);
  pipeline::AnalysisParams params;
  // The reference run: a null engine selects the CPU path from the start.
  auto cpu = pipeline::analyze_frame(frame, w, h, "test", nullptr, params);
  ASSERT_TRUE(cpu.ok()) << cpu.error();
  const auto cpu_json = lib::report_to_json(*cpu);
  for (std::size_t i = 0; i < kOps.size(); ++i) {
    SCOPED_TRACE("operation " + std::to_string(i));
    auto dev = std::make_shared<FakeDevice>();
    dev->fail_at = static_cast<int>(i);
    auto engine = gpu_test::fake_engine(dev);
    auto r = pipeline::analyze_frame(frame, w, h, "test", engine.get(), params);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto rep = lib::report_to_json(*r);
    EXPECT_EQ(rep["engine"]["kind"], "cpu");
    // Must stop the test here, since the next check reads the first note.
    ASSERT_FALSE(rep["verdict"]["notes"].empty());
    EXPECT_EQ(rep["verdict"]["notes"][0],
              std::string("GPU indisponible, repli CPU : ") + kOps[i].prefix + kOps[i].driver_text);
    std::vector<std::string> stages;
    for (const auto& s : rep["engine"]["stages"]) stages.push_back(s["name"]);
    // The list holds CPU stages only, whichever row failed: timings of GPU steps that finished
    // before the failure must not remain in the report.
    EXPECT_EQ(stages, (std::vector<std::string>{"Fond de ciel (tuiles σ-clip)", "Soustraction du fond",
                                                "Filtrage adapté (PSF)", "Carte SNR + segmentation",
                                                "Histogramme", "Previews CPU", "Extraction de sources",
                                                "Rapport + previews"}));
    // Fields are compared one by one because the whole reports differ by design: this one carries
    // the extra note.
    EXPECT_EQ(rep["sources"], cpu_json["sources"]);
    EXPECT_EQ(rep["sky"], cpu_json["sky"]);
    EXPECT_EQ(rep["verdict"]["code"], cpu_json["verdict"]["code"]);
    EXPECT_TRUE(dev->live.empty());
  }
}

TEST(GpuFallback, HostExceptionInsideTheGpuPathFallsBackToo) {
  const std::uint64_t w = 65, h = 65;
  const auto frame = sky(w, h);
  pipeline::AnalysisParams params;
  auto cpu = pipeline::analyze_frame(frame, w, h, "test", nullptr, params);
  ASSERT_TRUE(cpu.ok()) << cpu.error();
  auto dev = std::make_shared<FakeDevice>();
  // Throws at the first launch, when the frame and the two tile buffers are already allocated, so
  // their release depends on unwinding.
  dev->on_launch = [](const std::string&, platform::Dim3, platform::Dim3, void**) { throw std::bad_alloc(); };
  auto engine = gpu_test::fake_engine(dev);
  auto r = pipeline::analyze_frame(frame, w, h, "test", engine.get(), params);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto rep = lib::report_to_json(*r);
  EXPECT_EQ(rep["engine"]["kind"], "cpu");
  // The exception gets a text of its own, with no step prefix as a failed device call would have.
  EXPECT_EQ(rep["verdict"]["notes"][0], "GPU indisponible, repli CPU : mémoire hôte insuffisante");
  EXPECT_EQ(rep["sources"], lib::report_to_json(*cpu)["sources"]);
  EXPECT_TRUE(dev->live.empty());
}

TEST(GpuFallback, ForcedCpuWithAnEngineTouchesNoDeviceAndWritesNoNote) {
  const std::uint64_t w = 65, h = 65;
  const auto frame = sky(w, h);
  auto dev = std::make_shared<FakeDevice>();
  auto engine = gpu_test::fake_engine(dev);
  pipeline::AnalysisParams params;
  params.force_cpu = true;
  auto r = pipeline::analyze_frame(frame, w, h, "test", engine.get(), params);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->engine_kind, "cpu");
  // Not even the frame is uploaded: force_cpu wins over a working engine.
  EXPECT_EQ(dev->ops, 0);
  for (const auto& n : r->notes)
    EXPECT_EQ(lib::note_text(n).rfind("GPU indisponible", 0), std::string::npos);
}

TEST(GpuFallback, SuccessfulGpuPathIsReportedAsCuda) {
  const std::uint64_t w = 65, h = 65;
  const auto frame = sky(w, h);
  auto dev = std::make_shared<FakeDevice>();
  auto engine = gpu_test::fake_engine(dev);
  auto r = pipeline::analyze_frame(frame, w, h, "test", engine.get(), pipeline::AnalysisParams{});
  // The mask, histogram and previews read back are still zeros, as no kernel wrote to them, and
  // the analysis must accept that. Only the path taken and the stage list mean anything here.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->engine_kind, "cuda");
  std::vector<std::string> stages;
  for (const auto& s : r->stages) stages.push_back(s.name);
  // Source extraction and the report follow the GPU stages on the host, and the same two names end
  // the CPU list.
  auto expected = kGpuStages;
  expected.push_back("Extraction de sources");
  expected.push_back("Rapport + previews");
  EXPECT_EQ(stages, expected);
  EXPECT_TRUE(dev->live.empty());
}

}  // namespace
