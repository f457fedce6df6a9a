// Language layer: fixes HC_LANG for the page life ("en" only when hc_lang says so) and, in
// English, translates the static document through HC_I18N_EN, keyed by the French text with
// every run of white space reduced to one blank and both ends trimmed.
(function () {
  'use strict';

  var lang = 'fr';
  try {
    if (window.localStorage.getItem('hc_lang') === 'en') lang = 'en';
  } catch (e) {
    lang = 'fr';
  }
  window.HC_LANG = lang;

  window.HC_I18N_EN = {
    'Halvorn Corvada • Lumivard': 'Halvorn Corvada • Lumivard',
    'Lumivard — station locale de revue du ciel': 'Lumivard — local sky review station',
    'Moteur : vérification…': 'Engine: checking…',
    '100% local — rien ne sort sans action volontaire': '100% local — nothing leaves without your action',
    'Premier lancement': 'First launch',
    "Qu'as-tu sous la main ?": 'What do you have at hand?',
    'Corvada mesure ce que tu as vu. Trois portes, rien ne quitte ton PC.': 'Corvada measures what you saw. Three doors, nothing leaves your PC.',
    "📷 J'ai une photo": '📷 I have a photo',
    "🎬 J'ai une vidéo": '🎬 I have a video',
    "👁 J'ai vu quelque chose": '👁 I saw something',
    'Voir tous les outils': 'See all tools',
    'Analyse': 'Analysis',
    'Vidéo': 'Video',
    "J'ai vu quelque chose": 'I saw something',
    'Dossiers': 'Case files',
    'Réseau Halvorn': 'Halvorn network',
    '🧭 Navigation céleste': '🧭 Celestial navigation',
    'Lab': 'Lab',
    "Analyse d'image du ciel": 'Sky image analysis',
    'Une photo, un verdict prudent : fond de ciel, sources, classification — tout reste sur ton PC.': 'One photo, one careful verdict: sky background, sources, classification — everything stays on your PC.',
    'Analyser une image du ciel': 'Analyze a sky image',
    // Video runner
    'Choisir une vidéo': 'Pick a video',
    'Champ de la caméra': 'Camera field',
    'Smartphone grand-angle (~70°)': 'Wide-angle smartphone (~70°)',
    'Zoom / téléobjectif (~30°)': 'Zoom / telephoto (~30°)',
    'Caméra de surveillance (~90°)': 'Surveillance camera (~90°)',
    '🧬 Empiler (image profonde)': '🧬 Stack (deep image)',
    "Vitesse d'analyse": 'Analysis speed',
    '0 pistes': '0 tracks',
    "Lancer l'analyse": 'Start the analysis',
    'Terminer maintenant': 'Finish now',
    'Événements détectés': 'Detected events',
    '🎯 Ancrer aux étoiles': '🎯 Anchor to the stars',
    'Exporter (HTML)': 'Export (HTML)',
    'Exporter (JSON)': 'Export (JSON)',
    "Début de l'enregistrement": 'Recording start',
    "🔎 Tampon d'authenticité céleste — le ciel de la vidéo colle-t-il au lieu et à l'heure revendiqués ?": "🔎 Celestial authenticity stamp — does the video's sky match the claimed place and time?",
    'Lieu revendiqué (lat, lon)': 'Claimed place (lat, lon)',
    'Heure revendiquée': 'Claimed time',
    'Vérifier': 'Check',
    '🧬 Empilement': '🧬 Stacking',
    "Image profonde (moyenne alignée — le bruit s'effondre)": 'Deep image (aligned mean — the noise collapses)',
    'Traînées (max — le chemin complet des objets mobiles)': 'Trails (max — the full path of moving objects)',
    "🔬 Analyser l'image profonde dans le studio": '🔬 Analyze the deep image in the studio',
    '💾 Export FITS + WCS': '💾 FITS + WCS export',
    // end of the video runner
    '🗂️ Analyser un dossier': '🗂️ Analyze a folder',
    '…ou colle un chemin local (PNG, JPG, TIFF, FITS — Desktop, Documents, Downloads, Images)': '…or paste a local path (PNG, JPG, TIFF, FITS — Desktop, Documents, Downloads, Pictures)',
    'Analyser ce chemin': 'Analyze this path',
    "Voir avec un ciel d'exemple": 'Try an example sky',
    'traînées satellite': 'satellite trails',
    'ciel calme': 'calm sky',
    'signal à revoir': 'signal to re-examine',
    '🎓 Quiz : ciel mystère': '🎓 Quiz: mystery sky',
    'Devine le verdict avant le moteur.': 'Guess the verdict before the engine.',
    'Réglages de détection': 'Detection settings',
    'Seuil de détection': 'Detection threshold',
    'Finesse des étoiles (FWHM)': 'Star sharpness (FWHM)',
    'Moteur de calcul': 'Compute engine',
    'Auto — CUDA si disponible': 'Auto — CUDA if available',
    'Forcer CPU multi-thread': 'Force multi-threaded CPU',
    "Dossier d'analyse": 'Analysis case file',
    'Nouvelle analyse': 'New analysis',
    'Image': 'Image',
    'Carte SNR': 'SNR map',
    'Fond de ciel': 'Sky background',
    'Marqueurs ✓': 'Markers ✓',
    'Ciel ✓': 'Sky ✓',
    'Recadrer': 'Reset view',
    'Luminosité': 'Brightness',
    'Contraste': 'Contrast',
    'Ancrage astrométrique': 'Astrometric anchoring',
    'non résolu': 'not solved',
    'Champ estimé': 'Estimated field',
    'Smartphone (~70°)': 'Smartphone (~70°)',
    'Standard (~55°)': 'Standard (~55°)',
    'Zoom (~30°)': 'Zoom (~30°)',
    'Grand angle (~90°)': 'Wide angle (~90°)',
    'Fisheye all-sky (~185°)': 'All-sky fisheye (~185°)',
    'Prise de vue': 'Shooting time',
    '🎯 Résoudre le champ': '🎯 Solve the field',
    'Exporter le dossier (JSON)': 'Export the case file (JSON)',
    'Exporter le dossier (HTML)': 'Export the case file (HTML)',
    'Ciel mystère': 'Mystery sky',
    "Qu'y a-t-il dans ce ciel ?": 'What is in this sky?',
    'Des traînées — satellites ou avions': 'Trails — satellites or aircraft',
    'Un ciel calme — que des étoiles': 'A calm sky — only stars',
    'Un signal inhabituel à revoir': 'An unusual signal to re-examine',
    'Ciel suivant': 'Next sky',
    'Verdict prudent': 'Careful verdict',
    'Étapes du moteur': 'Engine stages',
    'Histogramme': 'Histogram',
    'Sources': 'Sources',
    '#': '#',
    'SNR': 'SNR',
    'FWHM': 'FWHM',
    'Élong.': 'Elong.',
    'Classe': 'Class',
    'Source': 'Source',
    'Fermer': 'Close',
    'Analyse vidéo, veille de nuit et revue du matin.': 'Video analysis, night watch and morning review.',
    "Raconte ce que tu as vu : Corvada t'aide à le mesurer.": 'Tell what you saw: Corvada helps you measure it.',
    'Dossiers de la session': 'Session case files',
    'Partage volontaire avec le réseau de caméras.': 'Voluntary sharing with the camera network.',
    'Retrouve ta latitude et ta longitude avec des photos du zénith.': 'Find your latitude and longitude from photos of the zenith.',
    "Pose le téléphone à plat, objectif vers le ciel, par une nuit claire.": 'Lay the phone flat, lens towards the sky, on a clear night.',
    "Prends 2 à 5 photos à quelques minutes d'intervalle.": 'Take 2 to 5 photos a few minutes apart.',
    "L'horizontalité domine la précision : 1° d'inclinaison ≈ 111 km d'erreur.": 'Levelness dominates the accuracy: 1° of tilt ≈ 111 km of error.',
    "L'incertitude affichée ne mesure que la cohérence entre les photos.": 'The uncertainty shown only measures the consistency between the photos.',
    'Champ estimé (objectif vers le haut)': 'Estimated field (lens up)',
    '➕ Ajouter une photo zénithale': '➕ Add a zenith photo',
    '📍 Calculer ma position': '📍 Compute my position',
    'Tout effacer': 'Clear all',
    'Laboratoire de simulation Orbesca.': 'Orbesca simulation lab.',
    'Journal': 'Log',
    'clear': 'clear',
    "Chargement de l'image…": "Chargement de l'image…",
    'Demande envoyée au moteur…': 'Request sent to the engine…',
    '0.0 s': '0.0 s',
    'Arrêter': 'Stop',
    'JJ/MM/AAAA HH:MM': 'YYYY-MM-DD HH:MM',
    'Heure locale de la prise de vue': 'Local time of the shot',
    'arrive bientôt': 'coming soon',
    'Langue / Language': 'Language / Langue',
    "Cette partie arrive dans une prochaine version. En attendant, l'onglet Analyse traite les photos.": 'This part comes in a later version. Meanwhile, the Analysis tab handles photos.',
    "Le guide du témoin arrive dans une prochaine version. En attendant, l'onglet Analyse traite les photos.": "The witness guide comes in a later version. Meanwhile, the Analysis tab handles photos.",
    "Le réseau arrive dans une prochaine version : pour l'instant rien n'est partagé.": 'The network comes in a later version: for now nothing is shared.',
    'Le laboratoire de simulation arrive dans une prochaine version.': 'The simulation lab comes in a later version.',
    "Catalogue d'étoiles embarqué.": 'Embedded star catalogue.',
    'v0.45.0': 'v0.45.0',
    'Halvorn Corvada — analyse locale, preuves visuelles, verdicts prudents.': 'Halvorn Corvada — local analysis, visual evidence, careful verdicts.',
    "Catalogue d'étoiles embarqué, éléments orbitaux CelesTrak, positions avion OpenSky Network.": 'Embedded star catalogue, CelesTrak orbital elements, OpenSky Network aircraft positions.',
    'v0.45.0 • TLE locaux + SGP4': 'v0.45.0 • local TLE + SGP4',
    // Night watch, marathon and morning review
    '— ou —': '— or —',
    'Station de surveillance — veille de nuit': 'Surveillance station — night watch',
    'Branche une caméra. Corvada regarde le ciel toute la nuit.': 'Plug in a camera. Corvada watches the sky all night.',
    'Le même moteur (fond temporel, trajectoires, courbes lumineuses, verdicts prudents) tourne en continu. Au réveil : la revue du matin — tout ce qui a bougé, classé, avec instantanés.': 'The same engine (temporal background, tracks, light curves, careful verdicts) runs continuously. When you wake up: the morning review — everything that moved, classified, with snapshots.',
    'Ouvrir la caméra': 'Open the camera',
    'détection…': 'detecting…',
    '8 img/s (recommandé)': '8 fps (recommended)',
    '4 img/s (économe)': '4 fps (economical)',
    '15 img/s': '15 fps',
    'Position approximative de la caméra — active la contre-enquête satellites de la revue du matin': 'Approximate camera position — enables the morning review satellite counter-check',
    'TLE : —': 'TLE: —',
    'Catalogue TLE local (Celestrak), utilisé hors ligne': 'Local TLE catalog (Celestrak), used offline',
    'Télécharger les TLE Celestrak (visual + stations)': 'Download the Celestrak TLEs (visual + stations)',
    'Importer un fichier .tle ou .txt': 'Import a .tle or .txt file',
    '🌙 Démarrer la veille de nuit': '🌙 Start the night watch',
    '☀️ Terminer — revue du matin': '☀️ Finish — morning review',
    '🏃 Marathon multi-nuits': '🏃 Multi-night marathon',
    "La station enchaîne les nuits toute seule : pause automatique à l'aube, reprise au crépuscule, revue du matin écrite chaque jour dans le dossier choisi": 'The station chains nights on its own: automatic pause at dawn, resume at dusk, morning review written every day into the chosen folder',
    '📁 Dossier des revues': '📁 Reviews folder',
    '0 img': '0 img',
    '0 événement': '0 event',
    "⚠ Pour une vraie nuit : désactive la mise en veille du PC (réglages d'alimentation) et garde la fenêtre ouverte (pas réduite — la cadence chuterait et les feux à éclats deviendraient indétectables). Vise le ciel, pas la rue : chaque phare de voiture est un événement.": "⚠ For a real night: turn off the computer's sleep (power settings) and keep the window open (not minimized — the frame rate would drop and flashing lights would become undetectable). Aim at the sky, not the street: every car headlight is an event.",
    '☀️ Revue du matin': '☀️ Morning review',
    'Exporter la nuit (HTML)': 'Export the night (HTML)',
    '🌍 Publier ma nuit': '🌍 Publish my night',
    'Effacer': 'Clear',
  };

  function norm(s) {
    return String(s).replace(/\s+/g, ' ').trim();
  }

  // Replaces the static French texts of the document by their English values, text node by
  // text node (leading and trailing blanks kept), then the translatable attributes.
  function translateDocument() {
    window.HC_I18N_DONE = true;
    if (window.HC_LANG !== 'en') return;
    var dict = window.HC_I18N_EN;
    var has = Object.prototype.hasOwnProperty;
    if (document.body) {
      var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
        acceptNode: function (n) {
          var p = n.parentNode;
          while (p && p !== document.body) {
            var tag = p.nodeName;
            if (tag === 'SCRIPT' || tag === 'STYLE') return NodeFilter.FILTER_REJECT;
            p = p.parentNode;
          }
          return NodeFilter.FILTER_ACCEPT;
        },
      });
      var nodes = [];
      while (walker.nextNode()) nodes.push(walker.currentNode);
      nodes.forEach(function (n) {
        var raw = n.nodeValue;
        var key = norm(raw);
        if (!key || !has.call(dict, key)) return;
        var lead = raw.match(/^\s*/)[0];
        var trail = raw.match(/\s*$/)[0];
        n.nodeValue = lead + dict[key] + trail;
      });
      var attrs = ['placeholder', 'title', 'aria-label', 'alt'];
      document.querySelectorAll('*').forEach(function (el) {
        attrs.forEach(function (a) {
          if (!el.hasAttribute(a)) return;
          var key = norm(el.getAttribute(a));
          if (key && has.call(dict, key)) el.setAttribute(a, dict[key]);
        });
      });
    }
    document.title = 'Halvorn Corvada • Lumivard';
    document.documentElement.lang = 'en';
  }
  window.HC_TRANSLATE_DOCUMENT = translateDocument;

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', translateDocument);
  } else {
    translateDocument();
  }
})();
