// Recurrence finder over the night history: an object that comes back night after night to the
// same part of the sky. A low satellite comes back with an almost constant daily shift of its
// passage time, a scheduled flight at a fixed time, a one-off event not at all.
// A plain module without dependencies: hcFindRecurrences(history) and nothing else.

var DAY_MS = 86400000;
var AZ_GATE = 15;
var EL_GATE = 12;
var MIN_NIGHTS = 3;
var MAX_RMS_MIN = 6.0;
var MAX_DRIFT = 40;
var FIXED_DRIFT = 1.5;
var MAX_RESULTS = 6;

function arc(a, b) {
  var d = Math.abs(a - b) % 360;
  return d > 180 ? 360 - d : d;
}

// Minutes since local noon, so that a night from 18:00 to 06:00 is continuous.
function minutesFromNoon(t) {
  var d = new Date(t);
  var m = d.getHours() * 60 + d.getMinutes() + d.getSeconds() / 60;
  return (m - 720 + 1440) % 1440;
}

function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

function clockText(meanMin) {
  var m = Math.round(((meanMin + 720) % 1440 + 1440) % 1440);
  if (m >= 1440) m -= 1440;
  return pad2(Math.floor(m / 60)) + ':' + pad2(m % 60);
}

export function hcFindRecurrences(history) {
  if (!Array.isArray(history) || history.length < MIN_NIGHTS) return [];
  var first = history[0] && Number(history[0].started);
  var all = [];
  history.forEach(function (night) {
    if (!night || typeof night !== 'object') return;
    var idx = Math.round((Number(night.started) - first) / DAY_MS);
    if (!Number.isFinite(idx)) return;
    (Array.isArray(night.events) ? night.events : []).forEach(function (e) {
      if (!e || typeof e.az !== 'number' || typeof e.el !== 'number') return;
      if (!Number.isFinite(e.az) || !Number.isFinite(e.el)) return;
      var t = Number(e.t);
      if (!Number.isFinite(t)) return;
      all.push({ night: idx, m: minutesFromNoon(t), az: e.az, el: e.el, cls: e['class'] });
    });
  });

  var used = new Array(all.length).fill(false);
  var out = [];
  for (var i = 0; i < all.length; i++) {
    if (used[i]) continue;
    var seed = all[i];
    var group = [seed];
    used[i] = true;
    for (var j = i + 1; j < all.length; j++) {
      if (used[j]) continue;
      if (arc(all[j].az, seed.az) <= AZ_GATE && Math.abs(all[j].el - seed.el) <= EL_GATE) {
        group.push(all[j]);
        used[j] = true;
      }
    }
    var perNight = [];
    var seen = {};
    group.forEach(function (p) {
      if (seen[p.night]) return;
      seen[p.night] = true;
      perNight.push(p);
    });
    if (perNight.length < MIN_NIGHTS) continue;

    var n = perNight.length;
    var dMean = 0;
    var mMean = 0;
    perNight.forEach(function (p) { dMean += p.night; mMean += p.m; });
    dMean /= n;
    mMean /= n;
    var num = 0;
    var den = 0;
    perNight.forEach(function (p) {
      num += (p.night - dMean) * (p.m - mMean);
      den += (p.night - dMean) * (p.night - dMean);
    });
    if (den < 1e-9) continue;
    var drift = num / den;
    var ss = 0;
    perNight.forEach(function (p) {
      var r = p.m - (mMean + drift * (p.night - dMean));
      ss += r * r;
    });
    var rms = Math.sqrt(ss / n);
    if (rms > MAX_RMS_MIN || Math.abs(drift) > MAX_DRIFT) continue;

    var sx = 0;
    var cx = 0;
    var el = 0;
    var classes = [];
    perNight.forEach(function (p) {
      sx += Math.sin(p.az * Math.PI / 180);
      cx += Math.cos(p.az * Math.PI / 180);
      el += p.el;
      if (classes.indexOf(p.cls) < 0) classes.push(p.cls);
    });
    var az = Math.atan2(sx, cx) * 180 / Math.PI;
    az = ((az % 360) + 360) % 360;
    out.push({
      n_nights: n,
      az: az,
      el: el / n,
      time_hm: clockText(mMean),
      drift_min_per_day: drift,
      rms_min: rms,
      classes: classes,
      kind: Math.abs(drift) < FIXED_DRIFT ? 'horaire-fixe' : 'glissement-orbital',
    });
  }
  out.sort(function (a, b) { return b.n_nights - a.n_nights || a.rms_min - b.rms_min; });
  return out.slice(0, MAX_RESULTS);
}
