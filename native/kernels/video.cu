// Module "video": the change detection of a video session, one thread per pixel. Compiled at
// run time by NVRTC. The running mean and variance of each pixel's luma advance by alpha every
// frame; a pixel raises excess when it rose above its mean by more than k standard deviations
// (the variance floored at var_floor, 9.0f until the camera's noise is measured) and by more
// than min_delta grey levels. Rises only: darkening pixels give 0. Excess is the rise,
// saturated at 255 and truncated to 8 bits.
extern "C" __global__ void ema_detect(const unsigned char* frame, float* mean, float* var, unsigned char* excess,
                                      int n, float alpha, float k, float min_delta, float var_floor,
                                      int warmup) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float x = (float)frame[i];
  float m = mean[i];
  float v = var[i];
  float d = x - m;
  unsigned char out = 0;
  if (!warmup) {
    float sigma = sqrtf(fmaxf(v, var_floor));
    if (d > k * sigma && d > min_delta) out = (unsigned char)fminf(d, 255.0f);
  }
  mean[i] = m + alpha * d;
  var[i] = v + alpha * (d * d - v);
  excess[i] = out;
}
