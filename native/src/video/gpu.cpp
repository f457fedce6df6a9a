// The GPU resources of a session: the driver's opener (device 0, NVRTC, module "video"), the
// embedded kernel text, and the four device buffers freed in their order.
#include <utility>

#include "platform/embedded.hpp"
#include "platform/nvrtc_loader.hpp"
#include "video/video.hpp"

namespace video_kernels {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace video_kernels

namespace video {

namespace {

// Stateful on purpose: open_device must succeed before load_module, which works on the device kept
// here. compile needs no device.
class DriverOpener final : public GpuOpener {
 public:
  hc::Expected<std::shared_ptr<platform::CudaDevice>> open_device() override {
    auto d = platform::DriverDevice::open();
    if (!d) return hc::fail(d.error());
    // The concrete type is kept because load_module is called on it, while the caller shares the
    // same device through the base pointer.
    device_ = *d;
    return std::shared_ptr<platform::CudaDevice>(device_);
  }
  hc::Expected<std::string> compile(const std::string& source) override {
    return platform::nvrtc::compile_to_ptx(source, "video.cu", {});
  }
  hc::Expected<void> load_module(const std::string& ptx) override {
    if (!device_) return hc::fail("CUDA : aucun périphérique ouvert");
    return device_->load_module(ptx);
  }

 private:
  std::shared_ptr<platform::DriverDevice> device_;
};

}  // namespace

std::unique_ptr<GpuOpener> driver_opener() { return std::make_unique<DriverOpener>(); }

std::string_view video_source() {
  return platform::embedded_text({video_kernels::files(), video_kernels::file_count()}, "/video.cu");
}

// Taking each handle and leaving 0 behind gives every buffer one owner, so the source's destructor
// has nothing to release.
GpuVideoState::GpuVideoState(GpuVideoState&& o) noexcept
    : device(std::move(o.device)),
      ema_detect(std::move(o.ema_detect)),
      frame(std::exchange(o.frame, 0)),
      mean(std::exchange(o.mean, 0)),
      var(std::exchange(o.var, 0)),
      excess(std::exchange(o.excess, 0)) {}

GpuVideoState& GpuVideoState::operator=(GpuVideoState&& o) noexcept {
  if (this == &o) return *this;
  // Must run before device is replaced, since the old handles are released through the device they
  // came from.
  free_buffers();
  device = std::move(o.device);
  ema_detect = std::move(o.ema_detect);
  frame = std::exchange(o.frame, 0);
  mean = std::exchange(o.mean, 0);
  var = std::exchange(o.var, 0);
  excess = std::exchange(o.excess, 0);
  return *this;
}

GpuVideoState::~GpuVideoState() { free_buffers(); }

// A handle of 0 means nothing was allocated, so a state whose start stopped halfway releases only
// what it got. Zeroing each handle makes a second call do nothing.
void GpuVideoState::free_buffers() noexcept {
  if (device) {
    for (platform::DevicePtr* p : {&frame, &mean, &var, &excess}) {
      if (*p) device->release(*p);
      *p = 0;
    }
  }
}

}  // namespace video
