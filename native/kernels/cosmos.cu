// Module "cosmos" : simulation de galaxies, compilé à l'exécution par NVRTC.
// Unités : kpc, Myr, 10^10 masses solaires, kpc/Myr. Tout en simple précision.
#define G_GAL 0.0449849f
#define GAL_STRIDE 24
#define TILE 256
#define RC_BINS 64

// Ajoute à (ax, ay, az) l'accélération de la galaxie g (un enregistrement de la table) au
// décalage d = point - centre, exprimé dans le repère du monde.
// Repère de la galaxie : q = transposée(m) * d ; disque de Miyamoto-Nagai, bulbe de Hernquist,
// halo NFW de masse Hn (ln(1 + x) - x / (1 + x)) dans le rayon r, x = r / rs ; retour par m.
__device__ void galaxy_accel(const float* g, float dx, float dy, float dz, float* ax, float* ay, float* az) {
  const float Md = g[6], ad = g[7], bd = g[8], Mb = g[9], ab = g[10], Hn = g[11], rs = g[12];
  const float* m = g + 13;
  float qx = m[0] * dx + m[3] * dy + m[6] * dz;
  float qy = m[1] * dx + m[4] * dy + m[7] * dz;
  float qz = m[2] * dx + m[5] * dy + m[8] * dz;
  float R2 = qx * qx + qy * qy;
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  if (Md > 0.0f) {
    float S = sqrtf(qz * qz + bd * bd);
    float T = ad + S;
    float D2 = R2 + T * T;
    float f = -G_GAL * Md / (D2 * sqrtf(D2));
    sx += f * qx;
    sy += f * qy;
    sz += f * qz * T / fmaxf(S, 1e-6f);
  }
  float r = sqrtf(R2 + qz * qz) + 1e-5f;
  if (Mb > 0.0f) {
    float rb = r + ab;
    float f = -G_GAL * Mb / (rb * rb * r);
    sx += f * qx;
    sy += f * qy;
    sz += f * qz;
  }
  if (Hn > 0.0f) {
    float x = r / rs;
    float M = Hn * (logf(1.0f + x) - x / (1.0f + x));
    float f = -G_GAL * M / (r * r * r);
    sx += f * qx;
    sy += f * qy;
    sz += f * qz;
  }
  *ax += m[0] * sx + m[1] * sy + m[2] * sz;
  *ay += m[3] * sx + m[4] * sy + m[5] * sz;
  *az += m[6] * sx + m[7] * sy + m[8] * sz;
}

// Particules tests dans les potentiels analytiques : a = somme des galaxies, puis
// v = v + a dt et p = p + v dt (la nouvelle vitesse). w et la 4e vitesse ne bougent pas.
extern "C" __global__ void step_analytic(float* pos, float* vel, const float* gal, int n, int n_gal, float dt) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float px = pos[4 * i], py = pos[4 * i + 1], pz = pos[4 * i + 2];
  float ax = 0.0f, ay = 0.0f, az = 0.0f;
  for (int k = 0; k < n_gal; ++k) {
    const float* g = gal + k * GAL_STRIDE;
    galaxy_accel(g, px - g[0], py - g[1], pz - g[2], &ax, &ay, &az);
  }
  float vx = vel[4 * i] + ax * dt, vy = vel[4 * i + 1] + ay * dt, vz = vel[4 * i + 2] + az * dt;
  vel[4 * i] = vx;
  vel[4 * i + 1] = vy;
  vel[4 * i + 2] = vz;
  pos[4 * i] = px + vx * dt;
  pos[4 * i + 1] = py + vy * dt;
  pos[4 * i + 2] = pz + vz * dt;
}

// N² exact par tuiles de TILE positions en mémoire partagée : a_i = somme sur j de
// g_pm (p_j - p_i) / (|p_j - p_i|² + eps2)^(3/2). La particule elle-même n'ajoute rien (d = 0),
// les places au-delà de n sont remplies par la position du thread.
extern "C" __global__ void nbody_accel(const float* pos, float* acc, int n, float g_pm, float eps2) {
  __shared__ float sx[TILE];
  __shared__ float sy[TILE];
  __shared__ float sz[TILE];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  float px = 0.0f, py = 0.0f, pz = 0.0f;
  if (i < n) {
    px = pos[4 * i];
    py = pos[4 * i + 1];
    pz = pos[4 * i + 2];
  }
  float ax = 0.0f, ay = 0.0f, az = 0.0f;
  int tiles = (n + TILE - 1) / TILE;
  for (int t = 0; t < tiles; ++t) {
    int j = t * TILE + threadIdx.x;
    if (j < n) {
      sx[threadIdx.x] = pos[4 * j];
      sy[threadIdx.x] = pos[4 * j + 1];
      sz[threadIdx.x] = pos[4 * j + 2];
    } else {
      sx[threadIdx.x] = px;
      sy[threadIdx.x] = py;
      sz[threadIdx.x] = pz;
    }
    __syncthreads();
#ifdef __CUDACC__
#pragma unroll 8
#endif
    for (int k = 0; k < TILE; ++k) {
      float dx = sx[k] - px, dy = sy[k] - py, dz = sz[k] - pz;
      float r2 = dx * dx + dy * dy + dz * dz + eps2;
      float inv = rsqrtf(r2);
      float w = g_pm * (inv * inv * inv);
      ax += w * dx;
      ay += w * dy;
      az += w * dz;
    }
    __syncthreads();
  }
  if (i < n) {
    acc[4 * i] = ax;
    acc[4 * i + 1] = ay;
    acc[4 * i + 2] = az;
  }
}

// Saute-mouton : v = v + a dt, puis p = p + v dt (la nouvelle vitesse).
extern "C" __global__ void kick_drift(float* pos, float* vel, const float* acc, int n, float dt) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float vx = vel[4 * i] + acc[4 * i] * dt;
  float vy = vel[4 * i + 1] + acc[4 * i + 1] * dt;
  float vz = vel[4 * i + 2] + acc[4 * i + 2] * dt;
  vel[4 * i] = vx;
  vel[4 * i + 1] = vy;
  vel[4 * i + 2] = vz;
  pos[4 * i] += vx * dt;
  pos[4 * i + 1] += vy * dt;
  pos[4 * i + 2] += vz * dt;
}

// Particule de la trame, deux mots de 32 bits : x, y, z en i16 (trunc(clamp(p / scale, -1, 1) *
// 32766)), vitesse en u8 (trunc(clamp(|v| / vmax, 0, 1) * 255)), groupe trunc(w + 0.5) mod 256.
extern "C" __global__ void pack_frame(const float* pos, const float* vel, unsigned int* out, int n, float inv_scale,
                                      float inv_vmax) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  int x = (int)(fminf(fmaxf(pos[4 * i] * inv_scale, -1.0f), 1.0f) * 32766.0f);
  int y = (int)(fminf(fmaxf(pos[4 * i + 1] * inv_scale, -1.0f), 1.0f) * 32766.0f);
  int z = (int)(fminf(fmaxf(pos[4 * i + 2] * inv_scale, -1.0f), 1.0f) * 32766.0f);
  float vx = vel[4 * i], vy = vel[4 * i + 1], vz = vel[4 * i + 2];
  float v = sqrtf(vx * vx + vy * vy + vz * vz) * inv_vmax;
  int s = (int)(fminf(fmaxf(v, 0.0f), 1.0f) * 255.0f);
  int grp = (int)(pos[4 * i + 3] + 0.5f);
  out[2 * i] = ((unsigned int)x & 0xffffu) | (((unsigned int)y & 0xffffu) << 16);
  out[2 * i + 1] = ((unsigned int)z & 0xffffu) | ((unsigned int)s << 16) | (((unsigned int)grp & 0xffu) << 24);
}

// Courbe de rotation du disque de la galaxie 0 (groupes 0 et 1) : vitesse tangentielle dans le
// repère de la galaxie, par anneaux de largeur 1 / inv_dr au-delà de 0.05 kpc de l'axe.
// Compteurs d'abord en mémoire partagée, puis une addition globale par anneau non vide et bloc.
extern "C" __global__ void rot_curve(const float* pos, const float* vel, const float* gal, unsigned int* bin_cnt,
                                     float* bin_vsum, int n, float inv_dr) {
  __shared__ unsigned int s_cnt[RC_BINS];
  __shared__ float s_sum[RC_BINS];
  if (threadIdx.x < RC_BINS) {
    s_cnt[threadIdx.x] = 0u;
    s_sum[threadIdx.x] = 0.0f;
  }
  __syncthreads();
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    int grp = (int)(pos[4 * i + 3] + 0.5f);
    if (grp == 0 || grp == 1) {
      const float* m = gal + 13;
      float dx = pos[4 * i] - gal[0], dy = pos[4 * i + 1] - gal[1], dz = pos[4 * i + 2] - gal[2];
      float ux = vel[4 * i] - gal[3], uy = vel[4 * i + 1] - gal[4], uz = vel[4 * i + 2] - gal[5];
      float x = m[0] * dx + m[3] * dy + m[6] * dz;
      float y = m[1] * dx + m[4] * dy + m[7] * dz;
      float vx = m[0] * ux + m[3] * uy + m[6] * uz;
      float vy = m[1] * ux + m[4] * uy + m[7] * uz;
      float R = sqrtf(x * x + y * y);
      if (R > 0.05f) {
        float vt = fabsf((-y * vx + x * vy) / R);
        int b = (int)(R * inv_dr);
        if (b >= 0 && b < RC_BINS) {
          atomicAdd(&s_cnt[b], 1u);
          atomicAdd(&s_sum[b], vt);
        }
      }
    }
  }
  __syncthreads();
  if (threadIdx.x < RC_BINS && s_cnt[threadIdx.x] > 0u) {
    atomicAdd(&bin_cnt[threadIdx.x], s_cnt[threadIdx.x]);
    atomicAdd(&bin_vsum[threadIdx.x], s_sum[threadIdx.x]);
  }
}

// L'objet rogue : nouvelle vitesse (la 4e valeur reste), groupe 255.
extern "C" __global__ void write_rogue(float* pos, float* vel, int idx, float vx, float vy, float vz) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  vel[4 * idx] = vx;
  vel[4 * idx + 1] = vy;
  vel[4 * idx + 2] = vz;
  pos[4 * idx + 3] = 255.0f;
}
