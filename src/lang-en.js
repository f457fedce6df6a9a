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

  // English twins of the texts the native side writes in French and the page shows as they
  // come: source labels and engine stage names, keyed by the native text.
  window.HC_NATIVE_EN = {
    'Pixel chaud / bruit capteur probable': 'Hot pixel / sensor noise likely',
    'Traînée — satellite ou avion probable': 'Trail — satellite or aircraft likely',
    'Source étendue — nuage, halo ou reflet possible': 'Extended source — cloud, halo or reflection possible',
    'Signal à revoir — compact allongé, morphologie inhabituelle': 'Signal to re-examine — compact and elongated, unusual morphology',
    'Source ponctuelle — étoile probable': 'Point source — star likely',
    'Étoiles proches non résolues — double/blend probable': 'Close unresolved stars — double/blend likely',
    'Signal à revoir — morphologie inhabituelle': 'Signal to re-examine — unusual morphology',
    'Carte SNR + segmentation': 'SNR map + segmentation',
    'Extraction de sources': 'Source extraction',
    'Filtrage adapté (PSF)': 'Matched filter (PSF)',
    'Fond de ciel (tuiles σ-clip)': 'Sky background (σ-clipped tiles)',
    'Histogramme': 'Histogram',
    'Previews CPU': 'CPU previews',
    'Previews GPU': 'GPU previews',
    'Rapatriement CPU': 'Copy back to CPU',
    'Rapport + previews': 'Report + previews',
    'Soustraction du fond': 'Background subtraction',
    'Transfert GPU': 'GPU transfer',
  };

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
    // Network panel, witness wizard and witness dossiers.
    'Partage volontaire des meilleurs dossiers vers': 'Voluntary sharing of your best case files to',
    '. Aucun envoi automatique.': '. Nothing is sent automatically.',
    'Activer le réseau': 'Enable the network',
    'Statut site': 'Site status',
    'Non connecté': 'Not connected',
    'Station Corvada': 'Corvada station',
    'En attente': 'Waiting',
    'Dernière synchro': 'Last sync',
    'Jamais': 'Never',
    'Dossiers locaux': 'Local case files',
    'Application': 'Application',
    'Synchroniser': 'Synchronize',
    'Recevoir les consignes': 'Fetch instructions',
    'Partager le dernier dossier': 'Share the latest case file',
    'Consignes Halvorn': 'Halvorn instructions',
    'Aucune commande reçue.': 'No command received.',
    'Triangulation du réseau': 'Network triangulation',
    "Deux témoins qui visent le même objet au même moment : le réseau calcule la distance et l'altitude réelles — la réponse qu'aucun témoin isolé ne peut donner.": 'Two witnesses aiming at the same object at the same moment: the network computes the real distance and altitude — the answer no single witness can give.',
    'Chercher des correspondances': 'Search for matches',
    'Pas encore de recherche. Les visées viennent des stations témoin mobiles (': 'No search yet. Sightings come from the mobile witness stations (',
    ').': ').',
    'Partager vers Halvorn (volontaire)': 'Share with Halvorn (voluntary)',
    '👁 Tu as vu quelque chose dans le ciel ?': '👁 Did you see something in the sky?',
    "Huit étapes pour ne pas abîmer les données : ancre les faits d'abord, interprète ensuite. À la fin, Corvada génère ton Dossier Halvorn.": 'Eight steps so as not to spoil the data: anchor the facts first, interpret afterwards. At the end, Corvada generates your Halvorn case file.',
    '📋 Checklist': '📋 Checklist',
    '🔎 Contre-enquête': '🔎 Counter-investigation',
    "🔬 Analyse d'image": '🔬 Image analysis',
    '⚖️ Verdict': '⚖️ Verdict',
    '📖 La méthode du témoin': '📖 The witness method',
    'Quand ?': 'When?',
    "L'heure exacte est la donnée la plus précieuse — et la première qu'on perd. Note-la avant tout le reste.": 'The exact time is the most precious piece of data — and the first one lost. Write it down before anything else.',
    "Date et heure de l'observation": 'Date and time of the observation',
    "Notée à chaud (moins de 30 minutes après l'observation)": 'Noted on the spot (less than 30 minutes after the observation)',
    'Où étais-tu ?': 'Where were you?',
    'Le lieu permet de vérifier les suspects : ISS visible ? Aéroport proche ? Événement local ?': 'The place lets you check the suspects: ISS visible? Airport nearby? Local event?',
    'Lieu (commune, lieu-dit)': 'Place (town, locality)',
    'ex. Saint-Rémy-de-Provence, les Alpilles': 'e.g. Saint-Rémy-de-Provence, the Alpilles',
    "J'ai les coordonnées GPS": 'I have the GPS coordinates',
    'Latitude': 'Latitude',
    'Longitude': 'Longitude',
    'Dans quelle direction ?': 'In which direction?',
    "Repère-toi au paysage : « au-dessus du clocher », « vers l'autoroute ». Le soleil se couche à l'ouest.": 'Use the landscape: “above the bell tower”, “towards the motorway”. The sun sets in the west.',
    'NO': 'NW',
    'O': 'W',
    'SO': 'SW',
    'Repère dans le paysage (facultatif)': 'Landmark in the landscape (optional)',
    "ex. juste au-dessus du château d'eau": 'e.g. just above the water tower',
    'À quelle hauteur ?': 'How high?',
    "Bras tendu, poing fermé : un poing ≈ 10°. Compte les poings entre l'horizon et l'objet.": 'Arm stretched, fist closed: one fist ≈ 10°. Count the fists between the horizon and the object.',
    "3 poing(s) ≈ 30° au-dessus de l'horizon": '3 fist(s) ≈ 30° above the horizon',
    'Les faits, sans interpréter': 'The facts, without interpreting',
    "Décris ce que tes yeux ont vu — pas ce que tu penses que c'était. « Point lumineux blanc, fixe, 3 secondes » vaut mieux que « vaisseau ».": 'Describe what your eyes saw — not what you think it was. “White point of light, still, 3 seconds” is worth more than “spaceship”.',
    'Durée': 'Duration',
    "moins d'une seconde": 'less than a second',
    '1 à 10 secondes': '1 to 10 seconds',
    '10 secondes à 1 minute': '10 seconds to 1 minute',
    '1 à 5 minutes': '1 to 5 minutes',
    'plus de 5 minutes': 'more than 5 minutes',
    'Mouvement': 'Motion',
    'immobile': 'motionless',
    'ligne droite régulière': 'steady straight line',
    'courbe ample': 'wide curve',
    'zigzag / erratique': 'zigzag / erratic',
    'stationnaire puis départ rapide': 'stationary then rapid departure',
    'chute / descente': 'fall / descent',
    'Son': 'Sound',
    'aucun': 'none',
    'moteur / turbine': 'engine / turbine',
    'bourdonnement': 'humming',
    'détonation': 'detonation',
    'autre': 'other',
    'Couleur(s)': 'Colour(s)',
    'blanc, orangé…': 'white, orange…',
    'Description factuelle': 'Factual description',
    "Forme, taille apparente (en poings ou en lunes), clignotement, traîne, nombre d'objets…": 'Shape, apparent size (in fists or moons), blinking, trail, number of objects…',
    'Photo ou vidéo ?': 'Photo or video?',
    "Le fichier ORIGINAL vaut de l'or : jamais de capture d'écran, jamais de recadrage. L'EXIF et le bruit du capteur font partie de la preuve.": 'The ORIGINAL file is worth gold: never a screenshot, never a crop. The EXIF data and the sensor noise are part of the evidence.',
    'Analyser ma photo (Lumivard)': 'Analyze my photo (Lumivard)',
    'Analyser ma vidéo (mouvement)': 'Analyze my video (motion)',
    'Aucune photo analysée pour ce dossier.': 'No photo analyzed for this case file.',
    'Aucune vidéo analysée pour ce dossier.': 'No video analyzed for this case file.',
    "J'ai conservé le fichier original (non modifié)": 'I kept the original file (unmodified)',
    'Pas de photo ni de vidéo': 'No photo or video',
    'La contre-enquête — vérifie les suspects': 'The counter-investigation — check the suspects',
    'La plupart des lumières étranges ont une explication ordinaire. Coche ce que tu as VRAIMENT vérifié, pas ce que tu supposes.': 'Most strange lights have an ordinary explanation. Tick what you REALLY checked, not what you assume.',
    'Vénus / Jupiter / étoile brillante': 'Venus / Jupiter / bright star',
    "(Stellarium à l'heure exacte)": '(Stellarium at the exact time)',
    'ISS / satellite / train Starlink': 'ISS / satellite / Starlink train',
    "(site de prévision des passages, à l'heure exacte)": '(pass prediction website, at the exact time)',
    'Avion': 'Aircraft',
    "(flightradar24 à l'heure exacte — un avion de face semble immobile)": '(flightradar24 at the exact time — an aircraft seen head-on looks motionless)',
    'Drone / lanterne': 'Drone / lantern',
    '(fête, mariage ou spectacle dans le secteur ?)': '(party, wedding or show in the area?)',
    'Phénomène météo ou astronomique': 'Weather or astronomical phenomenon',
    '(nuage lenticulaire, bolide, parhélie)': '(lenticular cloud, fireball, sun dog)',
    "Reflet / artefact de l'appareil": 'Reflection / device artefact',
    '(refais la photo au même endroit)': '(take the photo again at the same place)',
    'Un suspect ressort ? (facultatif)': 'Does a suspect stand out? (optional)',
    'ex. correspond au passage ISS de 22 h 46': 'e.g. matches the ISS pass at 22:46',
    'Verdict provisoire': 'Provisional verdict',
    "Choisis le verdict le plus prudent que les faits permettent. Un verdict prudent n'est pas un aveu de faiblesse — c'est ce qui rend ton dossier crédible.": 'Choose the most careful verdict the facts allow. A careful verdict is no admission of weakness — it is what makes your case file credible.',
    'Aucun signal exploitable': 'No usable signal',
    'Bruit ou artefact probable': 'Probable noise or artefact',
    'Objet connu probable': 'Probable known object',
    'Évènement naturel probable': 'Probable natural event',
    'Candidat à revoir': 'Candidate to re-examine',
    'Candidat Dovrenet (dossier solide)': 'Dovrenet candidate (solid case file)',
    '← Précédent': '← Back',
    'Étape 1 / 8': 'Step 1 / 8',
    'Suivant →': 'Next →',
    'Générer le Dossier Halvorn': 'Generate the Halvorn case file',
    'Dossiers témoin': 'Witness case files',
    'restent sur cet ordinateur': 'they stay on this computer',
    // Simulation lab
    'Orbesca — N-corps CUDA, physique réelle': 'Orbesca — CUDA N-body, real physics',
    'Simulateur galactique : matière noire, marées, collisions.': 'Galaxy simulator: dark matter, tides, collisions.',
    "Chaque galaxie = disque Miyamoto-Nagai + bulbe Hernquist + halo NFW (méthode Toomre & Toomre). Jusqu'à 1 million d'étoiles intégrées sur le GPU, rendu WebGL2 HDR. Injecte un rogue et traque-le avec le détecteur Corvada.": 'Each galaxy = Miyamoto-Nagai disk + Hernquist bulge + NFW halo (the Toomre & Toomre method). Up to 1 million stars integrated on the GPU, HDR WebGL2 rendering. Inject a rogue and hunt it with the Corvada detector.',
    'Galaxie spirale': 'Spiral galaxy',
    'Collision MW ↔ M31': 'MW ↔ M31 collision',
    'Galaxie à anneau': 'Ring galaxy',
    "Survol d'une naine": 'Dwarf flyby',
    'Amas N² exact': 'Exact N² cluster',
    'Particules': 'Particles',
    'Temps cosmique': 'Cosmic time',
    'Kernels GPU': 'GPU kernels',
    'Rendu': 'Rendering',
    'Hunt score': 'Hunt score',
    'Courbe de rotation — plate = halo de matière noire': 'Rotation curve — flat = dark-matter halo',
    "Choisis un preset pour allumer l'univers.": 'Pick a preset to light up the universe.',
    'Pause': 'Pause',
    'Lancer': 'Run',
    "Choisis d'abord un preset.": 'Pick a preset first.',
    'Vitesse du temps': 'Time speed',
    'Couleur': 'Color',
    'Galaxies': 'Galaxies',
    'Vitesses': 'Velocities',
    'Bloom': 'Bloom',
    'Étoiles': 'Stars',
    'Persistance': 'Persistence',
    'Caméra embarquée': 'Onboard camera',
    'Mode cinéma': 'Cinema mode',
    'Rogue (km/s)': 'Rogue (km/s)',
    'Injecter un objet rogue': 'Inject a rogue object',
    'Observer avec le détecteur': 'Observe with the detector',
    'Screenshot PNG': 'PNG screenshot',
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
