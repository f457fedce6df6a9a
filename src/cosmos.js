// The simulation lab's renderer: reads the binary cosmos frame, keeps the particle bytes as
// the vertex buffer unchanged (8 bytes per particle: i16 x, y, z normalised, u8 speed, u8
// group), and draws them in WebGL2 into an HDR scene target with additive blending, a
// half-resolution Gaussian bloom and a tone-mapped composite with a faint sky behind.
// Positions are in kpc once multiplied by the frame's scale.

export const HEADER_BYTES = 344;
export const MAX_GALAXIES = 4;
export const RC_BINS = 64;
export const TRAIL_MAX = 480;
const MAGIC = 0x4d534f43; // "COSM", little endian
const POS_FULL_SCALE = 32767;

const POINT_VS = `#version 300 es
layout(location = 0) in vec3 aPos;
layout(location = 1) in float aSpeed;
layout(location = 2) in float aGroup;
uniform mat4 uViewProj;
uniform float uScale;
uniform float uMaxPoint;
uniform float uSizeFactor;
uniform float uFocal;
uniform float uTime;
uniform int uColorMode;
out vec3 vColor;
out float vRogue;
void main() {
  vec4 clip = uViewProj * vec4(aPos * uScale, 1.0);
  gl_Position = clip;
  int g = int(aGroup * 255.0 + 0.5);
  bool rogue = g == 255;
  int pop = g & 7;
  vec3 col;
  if (rogue) {
    col = vec3(1.0, 0.30, 0.22);
  } else if (uColorMode == 1) {
    float t = aSpeed;
    if (t < 0.33) col = mix(vec3(0.10, 0.16, 0.55), vec3(0.38, 0.16, 0.62), t * 3.03);
    else if (t < 0.66) col = mix(vec3(0.38, 0.16, 0.62), vec3(0.92, 0.38, 0.16), (t - 0.33) * 3.03);
    else col = mix(vec3(0.92, 0.38, 0.16), vec3(1.00, 0.90, 0.55), (t - 0.66) * 2.94);
  } else {
    col = pop == 0 ? vec3(0.55, 0.72, 1.00) : pop == 1 ? vec3(0.95, 0.93, 0.88) : vec3(1.00, 0.80, 0.50);
    int gal = g >> 3;
    if (gal == 1) col = mix(col, vec3(0.45, 1.00, 0.85), 0.35);
    else if (gal >= 2) col = mix(col, vec3(0.85, 0.65, 1.00), 0.35);
  }
  float bright = rogue ? 8.0 : pop == 2 ? 1.30 : pop == 0 ? 1.05 : 0.95;
  float size = uSizeFactor * uFocal / max(clip.w, 0.05);
  if (rogue) size *= 4.0;
  if (!rogue && uColorMode == 0) {
    float epoch = floor(uTime / 2.4);
    float h = fract(sin((float(gl_VertexID) * 0.7231 + epoch * 71.17) * 12.9898) * 43758.5453);
    if (h < 0.000018) {
      float boost = exp(-4.5 * fract(uTime / 2.4));
      bright += 60.0 * boost;
      size = size * (1.0 + 5.0 * boost) + 6.0 * boost;
      col = mix(col, vec3(1.0, 0.97, 0.88), 0.85);
    }
  }
  gl_PointSize = clamp(size, 1.2, uMaxPoint);
  vColor = col * bright;
  vRogue = rogue ? 1.0 : 0.0;
}`;

const POINT_FS = `#version 300 es
precision highp float;
in vec3 vColor;
in float vRogue;
uniform float uIntensity;
out vec4 outColor;
void main() {
  vec2 d = gl_PointCoord * 2.0 - 1.0;
  float r2 = dot(d, d);
  if (r2 > 1.0) discard;
  float alpha = exp(-4.2 * r2) * uIntensity;
  if (vRogue > 0.5) alpha += 2.0 * exp(-30.0 * r2);
  outColor = vec4(vColor * alpha, alpha);
}`;

const TRAIL_VS = `#version 300 es
layout(location = 0) in vec4 aPosAge;
uniform mat4 uViewProj;
out float vAge;
void main() {
  gl_Position = uViewProj * vec4(aPosAge.xyz, 1.0);
  vAge = aPosAge.w;
}`;

const TRAIL_FS = `#version 300 es
precision highp float;
in float vAge;
uniform float uGain;
out vec4 outColor;
void main() {
  outColor = vec4(vec3(1.0, 0.32, 0.22) * vAge * 0.9 / uGain, 1.0);
}`;

const QUAD_VS = `#version 300 es
layout(location = 0) in vec2 aXY;
out vec2 vUv;
void main() {
  vUv = aXY * 0.5 + 0.5;
  gl_Position = vec4(aXY, 0.0, 1.0);
}`;

const FADE_FS = `#version 300 es
precision highp float;
out vec4 outColor;
void main() { outColor = vec4(0.0, 0.0, 0.0, 0.16); }`;

const BLUR_FS = `#version 300 es
precision highp float;
in vec2 vUv;
uniform sampler2D uTex;
uniform vec2 uDir;
out vec4 outColor;
void main() {
  vec3 c = texture(uTex, vUv).rgb * 0.227027;
  c += texture(uTex, vUv + uDir * 1.3846153846).rgb * 0.3162162162;
  c += texture(uTex, vUv - uDir * 1.3846153846).rgb * 0.3162162162;
  c += texture(uTex, vUv + uDir * 3.2307692308).rgb * 0.0702702703;
  c += texture(uTex, vUv - uDir * 3.2307692308).rgb * 0.0702702703;
  outColor = vec4(c, 1.0);
}`;

const COMPOSITE_FS = `#version 300 es
precision highp float;
in vec2 vUv;
uniform sampler2D uScene;
uniform sampler2D uBloom;
uniform float uBloomAmt;
uniform float uExposure;
uniform float uGain;
uniform vec2 uRes;
out vec4 outColor;
void main() {
  vec2 uv = vUv;
  float band = exp(-6.0 * pow(abs((uv.y - 0.5) - 0.28 * (uv.x - 0.5)), 1.4));
  vec3 bg = vec3(0.0015, 0.002, 0.004) + band * vec3(0.004, 0.0035, 0.006);
  vec2 cell = floor(uv * uRes / 3.0);
  float s = fract(sin(dot(cell, vec2(127.1, 311.7))) * 43758.5453);
  if (s > 0.9985) {
    float k = (s - 0.9985) / 0.0015;
    bg += vec3(0.35, 0.4, 0.5) * k * k;
  }
  vec3 hdr = bg + (texture(uScene, uv).rgb + texture(uBloom, uv).rgb * uBloomAmt) * uGain;
  // Reinhard's curve: a dense core rolls off slowly instead of clipping to one white disc.
  vec3 x = hdr * uExposure;
  vec3 col = pow(x / (1.0 + x), vec3(0.4545));
  col *= 1.0 - 0.35 * smoothstep(0.55, 0.95, distance(uv, vec2(0.5)));
  outColor = vec4(col, 1.0);
}`;

// The scale of the scene in 8-bit targets: up to this many overlapping full-intensity points
// add up before the target saturates.
const SCENE_GAIN_8BIT = 16;

const PROBE_VS = `#version 300 es
void main() {
  gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
  gl_PointSize = 16.0;
}`;

const PROBE_FS = `#version 300 es
precision highp float;
out vec4 outColor;
void main() {
  vec2 d = gl_PointCoord * 2.0 - 1.0;
  if (dot(d, d) > 1.0) discard;
  outColor = vec4(1.0);
}`;

/** Whether a 16-pixel point comes out round here: its centre lit and its corner left dark. */
function roundSprites(gl) {
  const range = gl.getParameter(gl.ALIASED_POINT_SIZE_RANGE);
  if (!range || !(range[1] >= 16)) return false;
  let prog = null;
  const tex = gl.createTexture();
  const fb = gl.createFramebuffer();
  const vao = gl.createVertexArray();
  try {
    prog = program(gl, PROBE_VS, PROBE_FS);
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, 16, 16, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    gl.viewport(0, 0, 16, 16);
    gl.clearColor(0, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.useProgram(prog.p);
    gl.bindVertexArray(vao);
    gl.drawArrays(gl.POINTS, 0, 1);
    const px = new Uint8Array(4 * 16 * 16);
    gl.readPixels(0, 0, 16, 16, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const at = (x, y) => px[4 * (y * 16 + x)];
    return at(8, 8) > 128 && at(0, 0) < 64 && at(15, 15) < 64;
  } catch (_) {
    return false;
  } finally {
    gl.bindVertexArray(null);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.deleteFramebuffer(fb);
    gl.deleteTexture(tex);
    gl.deleteVertexArray(vao);
    if (prog) gl.deleteProgram(prog.p);
  }
}

function compile(gl, type, source) {
  const sh = gl.createShader(type);
  gl.shaderSource(sh, source);
  gl.compileShader(sh);
  if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
    const log = gl.getShaderInfoLog(sh);
    gl.deleteShader(sh);
    throw 'Shader: ' + log;
  }
  return sh;
}

function program(gl, vs, fs) {
  const p = gl.createProgram();
  gl.attachShader(p, compile(gl, gl.VERTEX_SHADER, vs));
  gl.attachShader(p, compile(gl, gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw 'Link: ' + gl.getProgramInfoLog(p);
  const uniforms = {};
  const count = gl.getProgramParameter(p, gl.ACTIVE_UNIFORMS);
  for (let i = 0; i < count; i++) {
    const info = gl.getActiveUniform(p, i);
    uniforms[info.name] = gl.getUniformLocation(p, info.name);
  }
  return { p, u: uniforms };
}

// Column-major 4×4 matrices.
function perspective(fov, aspect, near, far) {
  const f = 1 / Math.tan(fov / 2);
  const nf = 1 / (near - far);
  return new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) * nf, -1, 0, 0, 2 * far * near * nf, 0]);
}

function lookAt(eye, target, up) {
  let zx = eye[0] - target[0], zy = eye[1] - target[1], zz = eye[2] - target[2];
  let l = Math.hypot(zx, zy, zz) || 1;
  zx /= l; zy /= l; zz /= l;
  let xx = up[1] * zz - up[2] * zy, xy = up[2] * zx - up[0] * zz, xz = up[0] * zy - up[1] * zx;
  l = Math.hypot(xx, xy, xz) || 1;
  xx /= l; xy /= l; xz /= l;
  const yx = zy * xz - zz * xy, yy = zz * xx - zx * xz, yz = zx * xy - zy * xx;
  return new Float32Array([
    xx, yx, zx, 0, xy, yy, zy, 0, xz, yz, zz, 0,
    -(xx * eye[0] + xy * eye[1] + xz * eye[2]),
    -(yx * eye[0] + yy * eye[1] + yz * eye[2]),
    -(zx * eye[0] + zy * eye[1] + zz * eye[2]), 1,
  ]);
}

function multiply(a, b) {
  const o = new Float32Array(16);
  for (let c = 0; c < 4; c++) {
    for (let r = 0; r < 4; r++) {
      let s = 0;
      for (let k = 0; k < 4; k++) s += a[k * 4 + r] * b[c * 4 + k];
      o[c * 4 + r] = s;
    }
  }
  return o;
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function newState() {
  return {
    n: 0, timeMyr: 0, kernelMs: 0, scale: 60, vmax: 0.45,
    nGal: 0, centers: [],
    rc: new Array(RC_BINS).fill(0), rcRmax: 22,
    rogueIndex: -1, roguePos: null, trail: [],
    colorMode: 0, pointSize: 1.0, bloomAmt: 0.9, exposure: 1.15, persistence: false,
    camMode: 'orbit', autoRotate: true, cinema: false, cinemaBase: 2.2,
    yaw: 0.6, pitch: 0.35, dist: 2.2, yawVel: 0, pitchVel: 0,
    rideIndex: 4200, ridePos: [0, 0, 0], rideYaw: 0, ridePitch: 0.05,
  };
}

/**
 * Reads one frame into `state` (header fields, rogue and ride positions, trail) and answers
 * the particle bytes, a view into the frame (no copy). Throws "Frame cosmos invalide" for a
 * frame whose magic is wrong or whose length does not hold its header and its n particles.
 * @param {object} state the renderer state
 * @param {Uint8Array|ArrayBuffer} buffer the frame
 * @returns {Uint8Array} the 8n particle bytes
 */
export function readFrame(state, buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer
    : buffer instanceof ArrayBuffer ? new Uint8Array(buffer)
      : ArrayBuffer.isView(buffer) ? new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength) : null;
  if (!bytes || bytes.byteLength < HEADER_BYTES) throw 'Frame cosmos invalide';
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (dv.getUint32(0, true) !== MAGIC) throw 'Frame cosmos invalide';
  const n = dv.getUint32(4, true);
  if (HEADER_BYTES + 8 * n > bytes.byteLength) throw 'Frame cosmos invalide';
  state.n = n;
  state.timeMyr = dv.getFloat32(8, true);
  state.kernelMs = dv.getFloat32(12, true);
  state.scale = dv.getFloat32(16, true);
  state.vmax = dv.getFloat32(20, true);
  state.nGal = dv.getUint32(24, true);
  const centers = [];
  for (let g = 0; g < MAX_GALAXIES; g++) {
    const o = 28 + 12 * g;
    centers.push([dv.getFloat32(o, true), dv.getFloat32(o + 4, true), dv.getFloat32(o + 8, true)]);
  }
  state.centers = centers;
  state.rcRmax = dv.getFloat32(80, true);
  const rc = new Array(RC_BINS);
  for (let b = 0; b < RC_BINS; b++) rc[b] = dv.getFloat32(84 + 4 * b, true);
  state.rc = rc;
  const rogueIndex = dv.getInt32(340, true);
  state.rogueIndex = rogueIndex;
  const k = state.scale / POS_FULL_SCALE;
  const decode = (i) => {
    const o = HEADER_BYTES + 8 * i;
    return [dv.getInt16(o, true) * k, dv.getInt16(o + 2, true) * k, dv.getInt16(o + 4, true) * k];
  };
  if (rogueIndex < 0) {
    state.roguePos = null;
    state.trail = [];
  } else if (rogueIndex < n) {
    state.roguePos = decode(rogueIndex);
    state.trail.push(state.roguePos);
    if (state.trail.length > TRAIL_MAX) state.trail.splice(0, state.trail.length - TRAIL_MAX);
  }
  if (n > 0) {
    const p = decode(Math.min(state.rideIndex, n - 1));
    const r = state.ridePos;
    state.ridePos = [r[0] + (p[0] - r[0]) * 0.2, r[1] + (p[1] - r[1]) * 0.2, r[2] + (p[2] - r[2]) * 0.2];
  }
  return bytes.subarray(HEADER_BYTES, HEADER_BYTES + 8 * n);
}

/**
 * The lab's renderer on a canvas. Throws "WebGL2 indisponible", "Shader: <log>" or
 * "Link: <log>".
 * @param {HTMLCanvasElement} canvas
 */
export function createCosmosRenderer(canvas) {
  const gl = canvas.getContext('webgl2', { antialias: false, alpha: false, depth: false, premultipliedAlpha: false });
  if (!gl) throw 'WebGL2 indisponible';
  const floatTargets = !!gl.getExtension('EXT_color_buffer_float');
  // Without float targets the scene is written scaled down into 8 bits and scaled back up in
  // the composite: a dense core keeps its structure instead of clipping to a white disc.
  const gain = floatTargets ? 1 : SCENE_GAIN_8BIT;
  // Large points drawn as round sprites, or small ones only (a renderer without sprite
  // coordinates or large points would draw every star as a square).
  const maxPoint = roundSprites(gl) ? 72 : 2;
  const state = newState();
  let frameSeen = false;
  // Frames drawn so far: a test waits on it for a drawing that holds a setting just changed.
  let renders = 0;

  const points = program(gl, POINT_VS, POINT_FS);
  const trailProg = program(gl, TRAIL_VS, TRAIL_FS);
  const fade = program(gl, QUAD_VS, FADE_FS);
  const blur = program(gl, QUAD_VS, BLUR_FS);
  const composite = program(gl, QUAD_VS, COMPOSITE_FS);

  const particleBuf = gl.createBuffer();
  const particleVao = gl.createVertexArray();
  gl.bindVertexArray(particleVao);
  gl.bindBuffer(gl.ARRAY_BUFFER, particleBuf);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 3, gl.SHORT, true, 8, 0);
  gl.enableVertexAttribArray(1);
  gl.vertexAttribPointer(1, 1, gl.UNSIGNED_BYTE, true, 8, 6);
  gl.enableVertexAttribArray(2);
  gl.vertexAttribPointer(2, 1, gl.UNSIGNED_BYTE, true, 8, 7);

  const trailBuf = gl.createBuffer();
  const trailVao = gl.createVertexArray();
  gl.bindVertexArray(trailVao);
  gl.bindBuffer(gl.ARRAY_BUFFER, trailBuf);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 4, gl.FLOAT, false, 16, 0);
  let trailData = new Float32Array(TRAIL_MAX * 4);

  const quadVao = gl.createVertexArray();
  gl.bindVertexArray(quadVao);
  const quadBuf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, quadBuf);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  gl.bindVertexArray(null);

  let W = 0;
  let H = 0;
  let targets = [];

  function makeTarget(w, h) {
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    if (floatTargets) gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, w, h, 0, gl.RGBA, gl.HALF_FLOAT, null);
    else gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    const fb = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    gl.clearColor(0, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    return { tex, fb, w, h };
  }

  function resize() {
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const w = Math.max(2, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(2, Math.round(canvas.clientHeight * ratio));
    if (w === W && h === H && targets.length) return;
    W = w;
    H = h;
    canvas.width = w;
    canvas.height = h;
    for (const t of targets) {
      gl.deleteTexture(t.tex);
      gl.deleteFramebuffer(t.fb);
    }
    const bw = Math.max(2, w >> 1);
    const bh = Math.max(2, h >> 1);
    targets = [makeTarget(w, h), makeTarget(bw, bh), makeTarget(bw, bh)];
  }

  function moveCamera() {
    const s = state;
    const t = performance.now() / 1000;
    if (s.cinema && s.camMode === 'orbit') {
      s.yaw += 0.0011;
      s.pitch += (0.32 + 0.18 * Math.sin(0.043 * t) - s.pitch) * 0.01;
      s.dist = s.cinemaBase * (1 + 0.09 * Math.sin(0.081 * t));
    } else if (s.autoRotate && s.camMode === 'orbit') {
      s.yaw += 0.0016;
    }
    s.yaw += s.yawVel;
    s.pitch = clamp(s.pitch + s.pitchVel, -1.45, 1.45);
    s.yawVel *= 0.9;
    s.pitchVel *= 0.9;
  }

  function cameraMatrix() {
    const s = state;
    const aspect = W / H;
    if (s.camMode === 'ride') {
      const fov = 1.35;
      const dir = [Math.cos(s.rideYaw) * Math.cos(s.ridePitch), Math.sin(s.ridePitch), Math.sin(s.rideYaw) * Math.cos(s.ridePitch)];
      const eye = [s.ridePos[0], s.ridePos[1] + 0.25, s.ridePos[2]];
      const target = [eye[0] + dir[0], eye[1] + dir[1], eye[2] + dir[2]];
      return { m: multiply(perspective(fov, aspect, 0.05, 30 * s.scale), lookAt(eye, target, [0, 1, 0])), fov };
    }
    const fov = 0.9;
    const r = s.dist * s.scale;
    const eye = [r * Math.cos(s.yaw) * Math.cos(s.pitch), r * Math.sin(s.pitch), r * Math.sin(s.yaw) * Math.cos(s.pitch)];
    return { m: multiply(perspective(fov, aspect, 0.1, 40 * s.scale), lookAt(eye, [0, 0, 0], [0, 1, 0])), fov };
  }

  function drawQuad() {
    gl.bindVertexArray(quadVao);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  function render() {
    resize();
    moveCamera();
    const s = state;
    const { m, fov } = cameraMatrix();
    const focal = H / (2 * Math.tan(fov / 2));
    const [scene, bloom0, bloom1] = targets;

    // Pass 1: the particles and the rogue's trail into the HDR scene.
    gl.bindFramebuffer(gl.FRAMEBUFFER, scene.fb);
    gl.viewport(0, 0, W, H);
    gl.enable(gl.BLEND);
    if (s.persistence) {
      gl.blendFunc(gl.ZERO, gl.ONE_MINUS_SRC_ALPHA);
      gl.useProgram(fade.p);
      drawQuad();
    } else {
      gl.clearColor(0, 0, 0, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
    }
    gl.blendFunc(gl.ONE, gl.ONE);
    if (s.n > 0) {
      const intensity = Math.min(1, 260000 / Math.max(s.n, 1)) * 0.55 + 0.05;
      gl.useProgram(points.p);
      gl.uniformMatrix4fv(points.u.uViewProj, false, m);
      gl.uniform1f(points.u.uScale, s.scale);
      gl.uniform1f(points.u.uSizeFactor, s.pointSize * s.scale * 0.0035);
      gl.uniform1f(points.u.uFocal, focal);
      gl.uniform1f(points.u.uIntensity, intensity / gain);
      gl.uniform1f(points.u.uMaxPoint, maxPoint);
      gl.uniform1f(points.u.uTime, performance.now() / 1000);
      gl.uniform1i(points.u.uColorMode, s.colorMode | 0);
      gl.bindVertexArray(particleVao);
      gl.drawArrays(gl.POINTS, 0, s.n);
    }
    const len = s.trail.length;
    if (len > 2) {
      for (let i = 0; i < len; i++) {
        const p = s.trail[i];
        trailData[4 * i] = p[0];
        trailData[4 * i + 1] = p[1];
        trailData[4 * i + 2] = p[2];
        trailData[4 * i + 3] = i / len;
      }
      gl.useProgram(trailProg.p);
      gl.uniformMatrix4fv(trailProg.u.uViewProj, false, m);
      gl.uniform1f(trailProg.u.uGain, gain);
      gl.bindVertexArray(trailVao);
      gl.bindBuffer(gl.ARRAY_BUFFER, trailBuf);
      gl.bufferData(gl.ARRAY_BUFFER, trailData.subarray(0, 4 * len), gl.STREAM_DRAW);
      gl.drawArrays(gl.LINE_STRIP, 0, len);
    }

    // Pass 2: bloom at half resolution, horizontal then vertical.
    gl.disable(gl.BLEND);
    gl.useProgram(blur.p);
    gl.uniform1i(blur.u.uTex, 0);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindFramebuffer(gl.FRAMEBUFFER, bloom0.fb);
    gl.viewport(0, 0, bloom0.w, bloom0.h);
    gl.bindTexture(gl.TEXTURE_2D, scene.tex);
    gl.uniform2f(blur.u.uDir, 1.6 / bloom0.w, 0);
    drawQuad();
    gl.bindFramebuffer(gl.FRAMEBUFFER, bloom1.fb);
    gl.bindTexture(gl.TEXTURE_2D, bloom0.tex);
    gl.uniform2f(blur.u.uDir, 0, 1.6 / bloom0.h);
    drawQuad();

    // Pass 3: composite to the screen.
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, W, H);
    gl.useProgram(composite.p);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, scene.tex);
    gl.uniform1i(composite.u.uScene, 0);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, bloom1.tex);
    gl.uniform1i(composite.u.uBloom, 1);
    gl.uniform1f(composite.u.uBloomAmt, s.bloomAmt);
    gl.uniform1f(composite.u.uExposure, s.exposure);
    gl.uniform1f(composite.u.uGain, gain);
    gl.uniform2f(composite.u.uRes, W, H);
    drawQuad();
    gl.activeTexture(gl.TEXTURE0);
    gl.bindVertexArray(null);
    renders += 1;
  }

  function setFrame(buffer) {
    const particles = readFrame(state, buffer);
    gl.bindBuffer(gl.ARRAY_BUFFER, particleBuf);
    gl.bufferData(gl.ARRAY_BUFFER, particles, gl.STREAM_DRAW);
    gl.bindBuffer(gl.ARRAY_BUFFER, null);
    frameSeen = true;
  }

  function resetCamera(distance = 2.2) {
    state.yaw = 0.6;
    state.pitch = 0.35;
    state.dist = distance;
    state.autoRotate = true;
    state.trail = [];
  }

  function screenshot() {
    render();
    return canvas.toDataURL('image/png');
  }

  // Pointer input: drag to turn (or look around on board), wheel to zoom the orbit camera.
  let dragging = false;
  let lastX = 0;
  let lastY = 0;
  canvas.addEventListener('pointerdown', (e) => {
    dragging = true;
    state.autoRotate = false;
    lastX = e.clientX;
    lastY = e.clientY;
  });
  window.addEventListener('pointermove', (e) => {
    if (!dragging) return;
    const dx = (e.clientX - lastX) * 0.005;
    const dy = (e.clientY - lastY) * 0.005;
    lastX = e.clientX;
    lastY = e.clientY;
    if (state.camMode === 'ride') {
      state.rideYaw += dx;
      state.ridePitch = clamp(state.ridePitch - dy, -1.4, 1.4);
    } else {
      state.yawVel += 0.35 * dx;
      state.pitchVel += 0.35 * dy;
    }
  });
  window.addEventListener('pointerup', () => { dragging = false; });
  canvas.addEventListener('wheel', (e) => {
    if (state.camMode !== 'orbit') return;
    e.preventDefault();
    state.dist = clamp(state.dist * Math.exp(e.deltaY * 0.001), 0.15, 8);
  }, { passive: false });

  return {
    gl,
    state,
    setFrame,
    render,
    hasFrame: () => frameSeen,
    renders: () => renders,
    resetCamera,
    screenshot,
    // How this renderer draws here: float targets, and large round points.
    caps: { floatTargets, roundPoints: maxPoint > 2 },
  };
}
