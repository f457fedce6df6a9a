// The CUDA device: the six kernels of module "cosmos" and their buffers on device 0, through
// the platform's device operations (so tests can fail any single step on a device double).
#include <algorithm>
#include <vector>

#include "cosmos/device.hpp"
#include "platform/cuda_device.hpp"

namespace cosmos {

namespace {

using platform::DevicePtr;
using platform::Dim3;

// Kernels take their arguments as an array of addresses, so handles, counts and scalars are passed
// as pointers to members or locals, in the kernel's parameter order. The particle count n_ and the
// table last written to gal_ carry over from one call to the next.
class CudaCosmosDevice final : public Device {
 public:
  CudaCosmosDevice(std::shared_ptr<platform::CudaDevice> dev, std::string name)
      : dev_(std::move(dev)), name_(std::move(name)) {}
  // The destructor releases raw handles, so a copy would release the same buffers twice.
  CudaCosmosDevice(const CudaCosmosDevice&) = delete;
  CudaCosmosDevice& operator=(const CudaCosmosDevice&) = delete;
  ~CudaCosmosDevice() override {
    // Zero handles are skipped, so a device whose open() stopped halfway gives back just what it
    // had allocated.
    for (DevicePtr* b : buffers())
      if (*b) dev_->release(*b);
  }

  // Kernels in table order, then the seven buffers at their creation sizes.
  hc::Expected<void> open() {
    // The index in kKernelNames becomes the index in fn_, and the launches below use fixed
    // numbers: reordering the names would run the wrong kernel.
    for (int k = 0; k < 6; ++k) {
      auto f = platform::load_kernel(dev_, kKernelNames[k]);
      if (!f) return hc::fail(f.error());
      fn_[k] = f->function;
    }
    // Bytes. The first four hold a single particle (four floats, or two packed words) until
    // load_particles replaces them; the table (4 * 24 floats, 384 bytes) and the two bin arrays
    // (64 * 4 = 256 bytes each) keep their size.
    const std::size_t sizes[] = {16, 16, 16, 8, sizeof(GalaxyTable), 4 * kRcBins, 4 * kRcBins};
    DevicePtr* bufs[] = {&pos_, &vel_, &acc_, &packed_, &gal_, &rc_count_, &rc_vsum_};
    for (int k = 0; k < 7; ++k) {
      auto p = dev_->alloc_zeroed(sizes[k]);
      if (!p) return hc::fail(p.error());
      *bufs[k] = *p;
    }
    return {};
  }

  std::string name() const override { return name_; }

  hc::Expected<void> load_particles(std::span<const float> pos, std::span<const float> vel) override {
    // The buffers are swapped one at a time, so a failure partway leaves them with different
    // lengths. The count stays 0 until all four fit n.
    n_ = 0;
    const std::size_t n = pos.size() / 4;
    if (auto r = replace(pos_, pos.data(), 16 * n); !r) return hc::fail("htod pos: " + r.error());
    if (auto r = replace(vel_, vel.data(), 16 * n); !r) return hc::fail("htod vel: " + r.error());
    if (auto r = replace(acc_, nullptr, 16 * n); !r) return hc::fail("alloc acc: " + r.error());
    if (auto r = replace(packed_, nullptr, 8 * n); !r) return hc::fail("alloc packed: " + r.error());
    n_ = static_cast<int>(n);
    return {};
  }

  hc::Expected<void> upload_galaxies(const GalaxyTable& table) override {
    if (auto r = dev_->copy_to_device(gal_, table.data(), sizeof table); !r) return hc::fail("htod gal: " + r.error());
    return {};
  }

  hc::Expected<void> step_analytic(std::span<const GalaxyTable> tables, int n_gal, float dt,
                                   std::uint32_t& done) override {
    done = 0;
    for (const GalaxyTable& t : tables) {
      // Every step overwrites the same gal_ buffer, so its table must go up before its launch.
      // After the loop gal_ holds the last table, which rotation_curve reads.
      if (auto r = upload_galaxies(t); !r) return r;
      void* a[] = {&pos_, &vel_, &gal_, &n_, &n_gal, &dt};
      if (auto r = dev_->launch(fn_[0], grid(), block(), a); !r) return hc::fail("step_analytic: " + r.error());
      ++done;
    }
    return {};
  }

  hc::Expected<void> step_selfgravity(std::uint32_t steps, float g_pm, float eps2, float dt,
                                      std::uint32_t& done) override {
    done = 0;
    for (std::uint32_t k = 0; k < steps; ++k) {
      void* a[] = {&pos_, &acc_, &n_, &g_pm, &eps2};
      // Accelerations for all particles come from the positions before this step's drift, hence
      // two launches. A step counts in done only once both have succeeded.
      if (auto r = dev_->launch(fn_[1], grid(), block(), a); !r) return hc::fail("nbody_accel: " + r.error());
      void* b[] = {&pos_, &vel_, &acc_, &n_, &dt};
      if (auto r = dev_->launch(fn_[2], grid(), block(), b); !r) return hc::fail("kick_drift: " + r.error());
      ++done;
    }
    return {};
  }

  hc::Expected<void> rotation_curve(float inv_dr) override {
    const std::uint32_t zc[kRcBins] = {};
    const float zs[kRcBins] = {};
    // The kernel adds to the bins, so without this reset the previous curve's counts and sums
    // would carry over.
    if (auto r = dev_->copy_to_device(rc_count_, zc, sizeof zc); !r) return hc::fail("rc reset: " + r.error());
    if (auto r = dev_->copy_to_device(rc_vsum_, zs, sizeof zs); !r) return hc::fail("rc reset: " + r.error());
    void* a[] = {&pos_, &vel_, &gal_, &rc_count_, &rc_vsum_, &n_, &inv_dr};
    if (auto r = dev_->launch(fn_[4], grid(), block(), a); !r) return hc::fail("rot_curve: " + r.error());
    return {};
  }

  hc::Expected<void> pack(float inv_scale, float inv_vmax) override {
    void* a[] = {&pos_, &vel_, &packed_, &n_, &inv_scale, &inv_vmax};
    if (auto r = dev_->launch(fn_[3], grid(), block(), a); !r) return hc::fail("pack_frame: " + r.error());
    return {};
  }

  hc::Expected<void> synchronize() override {
    // CUDA launches return before the kernel has finished, so an error in a kernel's run can
    // surface here instead of at its launch.
    if (auto r = dev_->synchronize(); !r) return hc::fail("sync: " + r.error());
    return {};
  }

  hc::Expected<void> read_packed(std::span<std::uint32_t> out) override {
    if (auto r = dev_->copy_to_host(out.data(), packed_, out.size_bytes()); !r) return hc::fail("dtoh packed: " + r.error());
    return {};
  }

  hc::Expected<void> read_bins(std::span<std::uint32_t> count, std::span<float> vsum) override {
    if (auto r = dev_->copy_to_host(count.data(), rc_count_, count.size_bytes()); !r) return hc::fail("dtoh rc: " + r.error());
    if (auto r = dev_->copy_to_host(vsum.data(), rc_vsum_, vsum.size_bytes()); !r) return hc::fail("dtoh rc: " + r.error());
    return {};
  }

  hc::Expected<void> write_rogue(std::uint64_t index, float vx, float vy, float vz) override {
    int idx = static_cast<int>(index);
    void* a[] = {&pos_, &vel_, &idx, &vx, &vy, &vz};
    // One block of one thread: a single particle is written.
    if (auto r = dev_->launch(fn_[5], Dim3{1, 1, 1}, Dim3{1, 1, 1}, a); !r) return hc::fail("write_rogue: " + r.error());
    return {};
  }

  hc::Expected<void> read_positions(std::span<float> out) override {
    if (auto r = dev_->copy_to_host(out.data(), pos_, out.size_bytes()); !r) return hc::fail("dtoh pos: " + r.error());
    return {};
  }

  hc::Expected<void> read_velocities(std::span<float> out) override {
    if (auto r = dev_->copy_to_host(out.data(), vel_, out.size_bytes()); !r) return hc::fail("dtoh vel: " + r.error());
    return {};
  }

 private:
  std::vector<DevicePtr*> buffers() { return {&pos_, &vel_, &acc_, &packed_, &gal_, &rc_count_, &rc_vsum_}; }
  // Blocks of 256 threads, rounded up: 1000 particles give 1255 >> 8 = 4 blocks, or 1024 threads,
  // 24 more than there are particles. Each kernel launched on this grid also receives n_.
  Dim3 grid() const { return Dim3{static_cast<unsigned>((n_ + 255) >> 8), 1, 1}; }
  // The width must match the 255 and the shift by 8 in grid().
  static Dim3 block() { return Dim3{256, 1, 1}; }

  // A new zeroed buffer of `bytes`, filled from `src` when given, replaces `buf`; on failure
  // the new one is released and the old one kept.
  hc::Expected<void> replace(DevicePtr& buf, const void* src, std::size_t bytes) {
    // Old and new buffers exist together until the swap, so a reload needs device memory for both.
    auto p = dev_->alloc_zeroed(bytes);
    if (!p) return hc::fail(p.error());
    if (src) {
      if (auto r = dev_->copy_to_device(*p, src, bytes); !r) {
        dev_->release(*p);
        return r;
      }
    }
    // Released only once the new buffer is filled, which keeps buf valid on every error path.
    if (buf) dev_->release(buf);
    buf = *p;
    return {};
  }

  // Shared ownership keeps the device alive while the destructor releases the buffers through it.
  std::shared_ptr<platform::CudaDevice> dev_;
  std::string name_;
  void* fn_[6] = {};
  // 0 means not allocated.
  DevicePtr pos_ = 0, vel_ = 0, acc_ = 0, packed_ = 0, gal_ = 0, rc_count_ = 0, rc_vsum_ = 0;
  int n_ = 0;
};

}  // namespace

hc::Expected<std::shared_ptr<Device>> make_cuda_device(std::shared_ptr<platform::CudaDevice> device, std::string name) {
  auto d = std::make_shared<CudaCosmosDevice>(std::move(device), std::move(name));
  // On failure d goes out of scope here, and its destructor releases the buffers already made.
  if (auto r = d->open(); !r) return hc::fail(r.error());
  return std::shared_ptr<Device>(std::move(d));
}

}  // namespace cosmos
