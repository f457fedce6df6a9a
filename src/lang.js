// The page's language: L(fr, en) for the page's own pairs, and the native side's French texts
// (its sentences and the frame verdict) in English when the page is.
import { HC_LANG as STORED_LANG, HC_NATIVE_EN, HC_NATIVE_EN_PATTERNS } from './lang-en.js';

/** "en" or "fr", fixed for the page life by the language layer. */
export const HC_LANG = STORED_LANG;

/** French or English text of a pair given by the page. */
export function L(fr, en) {
  return HC_LANG === 'en' ? en : fr;
}

/** A text the native side wrote in French, in English when the page's table has its twin. */
export function nativeText(text) {
  const t = String(text ?? '');
  if (HC_LANG !== 'en') return t;
  const twins = HC_NATIVE_EN;
  if (Object.prototype.hasOwnProperty.call(twins, t)) return twins[t];
  for (const [re, en] of HC_NATIVE_EN_PATTERNS) if (re.test(t)) return t.replace(re, en);
  return t;
}

/**
 * The frame verdict in the page's language: the native label in French; in English the same
 * sentence built from the verdict code and the counts it was made from.
 */
export function verdictText(r) {
  const v = (r && r.verdict) || {};
  if (HC_LANG !== 'en' || !v.code) return v.label || '—';
  const c = (r && r.counts) || {};
  const n = (k) => Number(c[k]) || 0;
  const review = ' — unusual morphology, manual check required';
  switch (v.code) {
    case 'aucun_signal': {
      const k = Number(r.params && r.params.k_sigma);
      return Number.isFinite(k) ? `No usable signal above ${k.toFixed(1)}σ` : 'No usable signal';
    }
    case 'candidat': return n('a_revoir') === 1 ? `1 signal to re-examine${review}` : `${n('a_revoir')} signals to re-examine${review}`;
    case 'objet_connu': return `Known object likely — ${n('trainee')} satellite/aircraft-like trail${n('trainee') > 1 ? 's' : ''}`;
    case 'champ_stellaire': return `Star field — ${n('ponctuelle')} point source${n('ponctuelle') > 1 ? 's' : ''}, nothing unusual`;
    case 'bruit': return 'Noise likely — no usable signal';
    default: return v.label || '—';
  }
}
