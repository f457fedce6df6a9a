// Module "deepsky": the GPU stages of the frame detection pipeline. Compiled at run time by
// NVRTC. Frames are row-major 32-bit floats, pixel (x, y) at y * width + x; tile grids are
// row-major per tile, tile (tx, ty) at ty * tiles_x + tx. Every kernel runs in blocks of
// BLOCK threads and checks only its own bounds.

#define BLOCK 256

// Bilinear interpolation of a per-tile grid at pixel (x, y); tile centres sit at
// (i + 0.5) * tile, and beyond the outermost centres the edge tile's value holds.
__device__ float bilerp_grid(const float* grid, int tiles_x, int tiles_y, int tile, float x, float y) {
  float gx = x / (float)tile - 0.5f;
  float gy = y / (float)tile - 0.5f;
  float flx = floorf(gx);
  float fly = floorf(gy);
  int ix = (int)flx;
  int iy = (int)fly;
  float fx = gx - flx;
  float fy = gy - fly;
  int x0 = min(max(ix, 0), tiles_x - 1);
  int x1 = min(max(ix + 1, 0), tiles_x - 1);
  int y0 = min(max(iy, 0), tiles_y - 1);
  int y1 = min(max(iy + 1, 0), tiles_y - 1);
  float g00 = grid[y0 * tiles_x + x0];
  float g10 = grid[y0 * tiles_x + x1];
  float g01 = grid[y1 * tiles_x + x0];
  float g11 = grid[y1 * tiles_x + x1];
  return g00 * (1.0f - fx) * (1.0f - fy) + g10 * fx * (1.0f - fy) + g01 * (1.0f - fx) * fy +
         g11 * fx * fy;
}

// The background model, as the host's interpolate_background: between the tile centres the
// bilinear grid, except that a last tile narrower than `tile` has its value at the centre of
// its own pixels; beyond the outermost centres, on an axis of at least three tiles, the end
// value continued to the image edge with the minmod-limited slope of the two outermost tile
// steps, then clamped to [lo, hi] (the range of the frame's finite values); axes of one or two
// tiles hold the edge value.
__device__ float minmod_slope(float a, float b) {
  if (a > 0.0f && b > 0.0f) return fminf(a, b);
  if (a < 0.0f && b < 0.0f) return fmaxf(a, b);
  return 0.0f;
}

struct BgAxis {
  float g;
  int i0, i1;
  float f;
  float centre_last;
  float span;  // from the centre before the last one to the last centre, tile units
  int side;
};

__device__ BgAxis bg_axis(float p, int n, int tiles, int tile) {
  BgAxis a;
  float t = (float)tile;
  float g = p / t - 0.5f;
  a.g = g;
  int last = tiles - 1;
  float fl = floorf(g);
  int ip = (int)fl;
  a.i0 = min(max(ip, 0), last);
  a.i1 = min(max(ip + 1, 0), last);
  a.f = g - fl;
  a.centre_last = (float)last;
  a.span = 1.0f;
  a.side = 0;
  if (last < 1) return a;
  int covered = last * tile;
  int wl = n > covered ? min(n - covered, tile) : tile;
  if (wl != tile) a.centre_last = (float)last - 0.5f + (float)wl / (2.0f * t);
  float before = (float)(last - 1);
  a.span = a.centre_last - before;
  if (wl != tile && g > before && g <= a.centre_last) {
    a.i0 = last - 1;
    a.i1 = last;
    a.f = (g - before) / (a.centre_last - before);
  }
  if (tiles >= 3 && g < 0.0f) a.side = -1;
  if (tiles >= 3 && g > a.centre_last) a.side = 1;
  if (tiles < 3 && g > a.centre_last) {
    a.i0 = last;
    a.i1 = last;
  }
  return a;
}

__device__ float bg_continue(float v0, float v1, float v2, const BgAxis& a) {
  // v0 the end value, v1 and v2 its neighbours inward.
  if (a.side < 0) return v0 + minmod_slope(v1 - v0, v2 - v1) * a.g;
  float s1 = (v0 - v1) / a.span;  // per tile unit: a narrower last tile's centre lies closer
  return v0 + minmod_slope(s1, v1 - v2) * (a.g - a.centre_last);
}

// Tile row r along x.
__device__ float bg_row(const float* grid, int tiles_x, int r, const BgAxis& ax) {
  const float* g = grid + r * tiles_x;
  int last = tiles_x - 1;
  if (ax.side < 0) return bg_continue(g[0], g[1], g[2], ax);
  if (ax.side > 0) return bg_continue(g[last], g[last - 1], g[last - 2], ax);
  return g[ax.i0] * (1.0f - ax.f) + g[ax.i1] * ax.f;
}

__device__ float background_at(const float* grid, int tiles_x, int tiles_y, int tile, int width, int height,
                               float x, float y, float lo, float hi) {
  BgAxis ax = bg_axis(x, width, tiles_x, tile);
  BgAxis ay = bg_axis(y, height, tiles_y, tile);
  if (ax.side == 0 && ay.side == 0) {
    float g00 = grid[ay.i0 * tiles_x + ax.i0];
    float g10 = grid[ay.i0 * tiles_x + ax.i1];
    float g01 = grid[ay.i1 * tiles_x + ax.i0];
    float g11 = grid[ay.i1 * tiles_x + ax.i1];
    float fx = ax.f, fy = ay.f;
    return g00 * (1.0f - fx) * (1.0f - fy) + g10 * fx * (1.0f - fy) + g01 * (1.0f - fx) * fy + g11 * fx * fy;
  }
  int last = tiles_y - 1;
  float v;
  if (ay.side < 0) {
    v = bg_continue(bg_row(grid, tiles_x, 0, ax), bg_row(grid, tiles_x, 1, ax), bg_row(grid, tiles_x, 2, ax), ay);
  } else if (ay.side > 0) {
    v = bg_continue(bg_row(grid, tiles_x, last, ax), bg_row(grid, tiles_x, last - 1, ax),
                    bg_row(grid, tiles_x, last - 2, ax), ay);
  } else {
    v = bg_row(grid, tiles_x, ay.i0, ax) * (1.0f - ay.f) + bg_row(grid, tiles_x, ay.i1, ax) * ay.f;
  }
  return fminf(fmaxf(v, lo), hi);
}

// One block per tile: three passes of 3-sigma clipping (the first over every finite pixel),
// each a shared-memory tree reduction of single-precision sums. Values that are not finite
// (blank pixels) never count.
extern "C" __global__ void tile_stats(const float* frame, int width, int height, int tile,
                                      int tiles_x, int tiles_y, float* tile_mean, float* tile_sigma) {
  int tx = blockIdx.x;
  int ty = blockIdx.y;
  if (tx >= tiles_x || ty >= tiles_y) return;  // the whole block leaves together

  __shared__ float s_sum[BLOCK];
  __shared__ float s_sq[BLOCK];
  __shared__ int s_n[BLOCK];

  int t = threadIdx.x;
  int x0 = tx * tile;
  int y0 = ty * tile;
  int x1 = min(x0 + tile, width);
  int y1 = min(y0 + tile, height);
  int tw = x1 - x0;
  int th = y1 - y0;
  int npx = tw * th;

  float mean = 0.0f;
  float sigma = 0.0f;
  for (int pass = 0; pass < 3; ++pass) {
    float sum = 0.0f;
    float sq = 0.0f;
    int n = 0;
    for (int i = t; i < npx; i += BLOCK) {
      int x = x0 + i % tw;
      int y = y0 + i / tw;
      float v = frame[(size_t)y * (size_t)width + (size_t)x];
      if (v - v == 0.0f && (pass == 0 || fabsf(v - mean) < 3.0f * sigma)) {
        sum += v;
        sq += v * v;
        n += 1;
      }
    }
    s_sum[t] = sum;
    s_sq[t] = sq;
    s_n[t] = n;
    __syncthreads();
    for (int s = BLOCK / 2; s > 0; s >>= 1) {
      if (t < s) {
        s_sum[t] += s_sum[t + s];
        s_sq[t] += s_sq[t + s];
        s_n[t] += s_n[t + s];
      }
      __syncthreads();
    }
    int count = s_n[0];
    if (count > 0) {
      mean = s_sum[0] / (float)count;
      float var = s_sq[0] / (float)count - mean * mean;
      sigma = sqrtf(fmaxf(var, 1e-12f));
    }
    __syncthreads();  // every thread has read the totals before the next pass overwrites them
  }
  if (t == 0) {
    tile_mean[ty * tiles_x + tx] = mean;
    tile_sigma[ty * tiles_x + tx] = fmaxf(sigma, 1e-6f);
  }
}

// residual = frame - background, one thread per pixel; 0 where the frame is not finite.
extern "C" __global__ void bg_subtract(const float* frame, float* residual, int width, int height,
                                       int tile, int tiles_x, int tiles_y, const float* tile_mean,
                                       float lo, float hi) {
  size_t p = (size_t)blockIdx.x * BLOCK + threadIdx.x;
  size_t n = (size_t)width * (size_t)height;
  if (p >= n) return;
  int x = (int)(p % (size_t)width);
  int y = (int)(p / (size_t)width);
  float v = frame[p];
  residual[p] = v - v == 0.0f
                    ? v - background_at(tile_mean, tiles_x, tiles_y, tile, width, height, (float)x, (float)y, lo, hi)
                    : 0.0f;
}

// Horizontal pass of the separable Gaussian; the edge pixel repeats beyond the border.
extern "C" __global__ void gauss_h(const float* in, float* out, int width, int height,
                                   const float* weights, int radius) {
  size_t p = (size_t)blockIdx.x * BLOCK + threadIdx.x;
  size_t n = (size_t)width * (size_t)height;
  if (p >= n) return;
  int x = (int)(p % (size_t)width);
  size_t row = p - (size_t)x;
  float acc = 0.0f;
  for (int d = -radius; d <= radius; ++d) {
    int xs = min(max(x + d, 0), width - 1);
    acc += in[row + (size_t)xs] * weights[d + radius];
  }
  out[p] = acc;
}

// Vertical pass of the separable Gaussian.
extern "C" __global__ void gauss_v(const float* in, float* out, int width, int height,
                                   const float* weights, int radius) {
  size_t p = (size_t)blockIdx.x * BLOCK + threadIdx.x;
  size_t n = (size_t)width * (size_t)height;
  if (p >= n) return;
  int x = (int)(p % (size_t)width);
  int y = (int)(p / (size_t)width);
  float acc = 0.0f;
  for (int d = -radius; d <= radius; ++d) {
    int ys = min(max(y + d, 0), height - 1);
    acc += in[(size_t)ys * (size_t)width + (size_t)x] * weights[d + radius];
  }
  out[p] = acc;
}

// SNR map, detection mask (strictly above k) and the running maximum of SNRs above 2, kept as
// the bit pattern of the float: for positive floats integer order is numeric order. The
// filtered noise sig * norm is held at least at noise_floor (0: none), for quantised data.
extern "C" __global__ void snr_mask(const float* filtered, const float* tile_sigma, int tiles_x,
                                    int tiles_y, int tile, int width, int height, float norm,
                                    float k, float* snr_map, unsigned char* mask, int* max_cell,
                                    float noise_floor) {
  size_t p = (size_t)blockIdx.x * BLOCK + threadIdx.x;
  size_t n = (size_t)width * (size_t)height;
  if (p >= n) return;
  int x = (int)(p % (size_t)width);
  int y = (int)(p / (size_t)width);
  float sig = bilerp_grid(tile_sigma, tiles_x, tiles_y, tile, (float)x, (float)y);
  if (noise_floor > 0.0f) sig = fmaxf(sig * norm, noise_floor) / norm;  // as the host's floor
  float snr = filtered[p] / (sig * norm + 1e-9f);
  snr_map[p] = snr;
  mask[p] = snr > k ? 1 : 0;
  if (snr > 2.0f) atomicMax(max_cell, __float_as_int(snr));
}

// 256-bin histogram of the raw frame, bin = trunc(v * 256) clamped to 0..255 (NaN in bin 0);
// counted in shared memory, then added once per bin per block.
extern "C" __global__ void hist256(const float* frame, int n, unsigned int* hist) {
  __shared__ unsigned int s_count[256];
  int t = threadIdx.x;
  s_count[t] = 0;
  __syncthreads();
  size_t stride = (size_t)gridDim.x * BLOCK;
  for (size_t i = (size_t)blockIdx.x * BLOCK + t; i < (size_t)n; i += stride) {
    float s = frame[i] * 256.0f;
    // trunc(s) clamped to 0..255; NaN fails both tests and lands in bin 0.
    int bin = s >= 255.0f ? 255 : (s > 0.0f ? (int)s : 0);
    atomicAdd(&s_count[bin], 1u);
  }
  __syncthreads();
  atomicAdd(&hist[t], s_count[t]);
}

// Box-mean preview, one thread per preview pixel; a source pixel cut by a window boundary
// counts fully in both windows.
extern "C" __global__ void downsample(const float* in, int width, int height, float* out, int pw,
                                      int ph) {
  size_t q = (size_t)blockIdx.x * BLOCK + threadIdx.x;
  if (q >= (size_t)pw * (size_t)ph) return;
  int px = (int)(q % (size_t)pw);
  int py = (int)(q / (size_t)pw);
  float sx0 = (float)px * (float)width / (float)pw;
  float sx1 = (float)(px + 1) * (float)width / (float)pw;
  float sy0 = (float)py * (float)height / (float)ph;
  float sy1 = (float)(py + 1) * (float)height / (float)ph;
  int x0 = (int)truncf(sx0);
  int x1 = min((int)ceilf(sx1), width);
  int y0 = (int)truncf(sy0);
  int y1 = min((int)ceilf(sy1), height);
  // Single-precision sum, rows top-down and columns left to right, like the CPU twin.
  float sum = 0.0f;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) sum += in[(size_t)y * (size_t)width + (size_t)x];
  }
  int count = max(x1 - x0, 0) * max(y1 - y0, 0);
  out[q] = count > 0 ? sum / (float)count : 0.0f;
}
