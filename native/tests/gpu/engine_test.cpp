// Engine creation without a driver, and the embedded "deepsky" source compiled by NVRTC.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "pipeline/cuda_engine.hpp"
#include "platform/cuda_loader.hpp"
#include "platform/nvrtc_loader.hpp"

namespace {

bool have_driver() {
  void* h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!h) h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  return h != nullptr;
}

TEST(CudaEngine, CreationWithoutDriverFailsAtTheDeviceCount) {
  if (have_driver()) GTEST_SKIP() << "an NVIDIA driver is installed here";
  auto d = platform::cuda::driver();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("libcuda.so.1"), std::string::npos);
  auto e = pipeline::create_cuda_engine();
  ASSERT_FALSE(e.ok());
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(e.error().rfind("CUDA count: ", 0), 0u) << e.error();
  // A second attempt fails the same way, without side effects.
  auto again = pipeline::create_cuda_engine();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), e.error());
}

TEST(DeepskySource, IsEmbedded) {
  const auto src = pipeline::deepsky_source();
  ASSERT_FALSE(src.empty());
  // The host sizes its pixel grids for blocks of 256 threads, so the source must keep the same
  // value.
  EXPECT_NE(src.find("#define BLOCK 256"), std::string_view::npos);
}

hc::Expected<std::string> compile(const std::string& source) {
  return platform::nvrtc::compile_to_ptx(source, "deepsky.cu", {});
}

bool nvrtc_missing(const hc::Expected<std::string>& r) {
  return !r.ok() && r.error().rfind("NVRTC introuvable", 0) == 0;
}

TEST(DeepskySource, CompilesToPtxWithTheSevenEntries) {
  auto ptx = compile(std::string(pipeline::deepsky_source()));
  if (nvrtc_missing(ptx)) GTEST_SKIP() << "NVRTC is not installed: " << ptx.error();
  ASSERT_TRUE(ptx.ok()) << ptx.error();
  for (const char* name : pipeline::kDeepskyKernelNames) {
    // C linkage: the entry carries the plain name.
    EXPECT_NE(ptx->find(std::string(".entry ") + name + "("), std::string::npos) << name;
  }
  EXPECT_EQ(ptx->find("bilerp_grid"), std::string::npos) << "a device function, inlined, not an entry";
}

TEST(DeepskySource, CompileErrorNamesResultOptionsAndLog) {
  // The call passes no options, hence the empty brackets expected below.
  auto r = compile("extern \"C\" __global__ void broken(int* p) { p[0] = undeclared_name; }\n");
  if (nvrtc_missing(r)) GTEST_SKIP() << "NVRTC is not installed: " << r.error();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("NVRTC_ERROR_COMPILATION"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("options []"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("undeclared_name"), std::string::npos) << r.error();
}

}  // namespace
