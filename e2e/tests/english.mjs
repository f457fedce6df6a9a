// Shared steps of the English scans: the words only French writes, the texts a person sees on
// the page, the text of a saved HTML report, and a save through the page's own chooser.
import fs from 'node:fs';

// Words that only French writes; a text the page itself shows in English must hold none.
export const FRENCH = /\b(le|la|les|des|du|une|est|pas|dans|pour|avec|cette|ce|sur|aucun|aucune|ou|et|dossier|dossiers|analyser|ciel|étoile|étoiles|fond|moteur|réglages|seuil|résoudre|prise|vue|champ|chemin|colle|journal|exporter|fermer|ouvrir|partager|vidéo|témoin|réseau|prochaine|arrive|bientôt|lot|ajouter|calculer|effacer|tout|photo zénithale|luminosité|contraste|marqueurs|recadrer|histogramme|étapes|verdict prudent|mystère|suivant|profil|résidu)\b|[éèêàçùôî]/i;

export async function englishTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest('script, style, option[value], #event-log, .hidden, [hidden]')) continue;
      if (el.closest('.native-text')) continue;
      const t = n.textContent.replace(/\s+/g, ' ').trim();
      if (!t) continue;
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      out.push(t);
    }
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label], [alt]')) {
      if (el.closest('.hidden')) continue;
      for (const a of ['placeholder', 'title', 'aria-label', 'alt']) {
        const v = el.getAttribute(a);
        if (v && v.trim()) out.push(v.trim());
      }
    }
    return out;
  });
}

/**
 * Every text a person can read on the page as it stands: the visible text, the titles,
 * placeholders, aria-labels and alt texts of what is shown, and the labels of every option of
 * the lists shown (an option's label is read when its list opens, whatever its value).
 */
export async function pageTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const shown = (el) => {
      for (let e = el; e && e !== document.body; e = e.parentElement) {
        if (e.hidden || e.classList.contains('hidden')) return false;
        const s = getComputedStyle(e);
        if (s.display === 'none' || s.visibility === 'hidden') return false;
      }
      return true;
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest('script, style, select, #event-log')) continue;
      const t = n.textContent.replace(/\s+/g, ' ').trim();
      if (t && shown(el)) out.push(t);
    }
    for (const sel of document.querySelectorAll('select')) {
      if (!shown(sel)) continue;
      for (const o of sel.options) {
        const t = o.textContent.replace(/\s+/g, ' ').trim();
        if (t) out.push(t);
      }
    }
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label], [alt]')) {
      if (!shown(el)) continue;
      for (const a of ['placeholder', 'title', 'aria-label', 'alt']) {
        const v = el.getAttribute(a);
        if (v && v.trim()) out.push(v.trim());
      }
    }
    return out;
  });
}

/** The texts of a saved HTML file as a reader sees them: tags, styles and scripts left out. */
export function htmlTexts(file) {
  const html = fs.readFileSync(file, 'utf8')
    .replace(/<style[\s\S]*?<\/style>|<script[\s\S]*?<\/script>/g, ' ')
    .replace(/\salt="([^"]*)"/g, '>$1<');
  return html.split(/<[^>]*>/).map((t) => t.replace(/&#39;/g, "'").replace(/&quot;/g, '"').replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>').replace(/&amp;/g, '&').replace(/\s+/g, ' ').trim()).filter(Boolean);
}

/** The texts among `texts` that still hold French once every `native` text is taken out. */
export function frenchIn(texts, native = []) {
  const longest = [...native].map(String).filter(Boolean).sort((a, b) => b.length - a.length);
  return texts.filter((t) => {
    let rest = t;
    for (const n of longest) rest = rest.split(n).join(' ');
    return FRENCH.test(rest);
  });
}

/** Saves through the page's open save form: the fourth root (Pictures), then the proposed name. */
export async function saveInPictures(page) {
  await page.waitForSelector('#chooser #chooser-list .chooser-entry');
  // After a first save the form opens in its folder; else the folders, the fourth one.
  const crumbs = await page.$$eval('#chooser .chooser-crumb', (b) => b.map((x) => x.textContent));
  if (!(crumbs.length === 2 && /^(Pictures|Images)$/.test(crumbs[1]))) {
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#chooser .chooser-crumb').length === 2);
  }
  const name = await page.inputValue('#chooser-name');
  await page.focus('#chooser-name');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#chooser', { state: 'detached' });
  return name;
}
