// Error texts: any thrown value as text, and the sentence a person reads for a known native text.
import { L } from './lang.js';

export function formatError(e) {
  if (e === undefined || e === null) return L('erreur inconnue', 'unknown error');
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  try {
    return JSON.stringify(e);
  } catch (_) {
    return String(e);
  }
}

// Known native texts (path guards, decoders, limits, the bridge) and the sentence a person
// reads instead, in the page's language. The native text stays in the journal for the record.
const FOLDERS_FR = 'Bureau, Documents, Téléchargements, Images ou Vidéos';
const FOLDERS_EN = 'Desktop, Documents, Downloads, Pictures or Videos';
const FORMATS = 'PNG, JPG, TIFF, BMP, WEBP ou FITS';
const FORMATS_EN = 'PNG, JPG, TIFF, BMP, WEBP or FITS';
const ERROR_MAP = [
  // The image guard's text (whichever folders it lists), the file and folder guards, the video guard.
  [/^Images must be selected from /, () => [`Ce fichier n'est pas dans ${FOLDERS_FR}.`, `This file is not in ${FOLDERS_EN}.`]],
  [/^Le fichier doit être sous /, () => [`Ce fichier n'est pas dans ${FOLDERS_FR}.`, `This file is not in ${FOLDERS_EN}.`]],
  [/^Le dossier doit être sous /, () => [`Ce dossier n'est pas dans ${FOLDERS_FR}.`, `This folder is not in ${FOLDERS_EN}.`]],
  [/^chemin hors des dossiers utilisateur autorisés/, () => [`Ce fichier n'est pas dans ${FOLDERS_FR}.`, `This file is not in ${FOLDERS_EN}.`]],
  [/^Image path must have an extension/, () => [`Ce nom de fichier n'a pas d'extension : choisis une image ${FORMATS}.`, `This file name has no extension: pick a ${FORMATS_EN} image.`]],
  [/^Formats acceptés/, () => [`Ce format de fichier n'est pas pris en charge : choisis une image ${FORMATS}.`, `This file format is not supported: pick a ${FORMATS_EN} image.`]],
  [/^Cannot access (?:image )?path: .*(No such file|not found)/i, () => ["Ce fichier n'existe pas : vérifie le chemin.", 'This file does not exist: check the path.']],
  [/^Cannot access (?:image )?path: .*Permission denied/i, () => ["Ce fichier n'est pas lisible : accès refusé par le système.", 'This file cannot be read: the system denies access.']],
  [/^Cannot access (?:image )?path: /, () => ["Ce chemin n'est pas accessible : vérifie qu'il est bien écrit.", 'This path cannot be reached: check how it is written.']],
  [/^Failed to load image .*: fichier vide \(0 octet\)$|^FITS : fichier vide \(0 octet\)$/, () => ["Ce fichier est vide (0 octet) : ce n'est pas une image.", 'This file is empty (0 bytes): it is not an image.']],
  [/^Failed to load image .*: .*(too large|exceeds the limit)/, () => ['Cette image est trop grande pour être lue.', 'This image is too large to be read.']],
  [/^Failed to load image /, () => ["Cette image n'a pas pu être lue : le fichier est abîmé ou n'est pas dans le format que son nom annonce.", 'This image could not be read: the file is damaged or not in the format its name says.']],
  [/^FITS : /, () => ["Ce fichier FITS n'a pas pu être lu : il est abîmé ou d'un type non pris en charge.", 'This FITS file could not be read: it is damaged or of an unsupported kind.']],
  [/^Image vide/, () => ["Cette image est vide : elle n'a aucun pixel.", 'This image is empty: it has no pixels.']],
  [/^Image trop grande \((\d+(?:[.,]\d+)?) Mpx, max 130 Mpx\)/, (m) => [`Cette image est trop grande (${m[1]} Mpx) : 130 Mpx au plus.`, `This image is too large (${m[1]} Mpx): 130 Mpx at most.`]],
  [/^Mémoire insuffisante|^mémoire insuffisante/, () => ['Pas assez de mémoire pour cette analyse : ferme d\'autres programmes ou choisis une image plus petite.', 'Not enough memory for this analysis: close other programs or pick a smaller image.']],
  [/^un dossier est attendu/, () => ['Choisis un dossier, pas un fichier.', 'Pick a folder, not a file.']],
  [/^un fichier est attendu/, () => ['Choisis un fichier, pas un dossier.', 'Pick a file, not a folder.']],
  [/^(\d+) images — limite 500 par lot/, (m) => [`Ce dossier contient ${m[1]} images : 500 au plus par lot.`, `This folder holds ${m[1]} images: 500 at most per batch.`]],
  [/^dossier : /, () => ['Ce dossier ne peut pas être lu.', 'This folder cannot be read.']],
  [/^état interne verrouillé/, () => ['Le moteur est bloqué par une erreur précédente : relance Corvada.', 'The engine is blocked by an earlier error: restart Corvada.']],
  [/^paramètres de champ invalides/, () => ['Le champ ne peut pas être résolu avec ces sources (trop, ou image sans taille).', 'The field cannot be solved with these sources (too many, or an image without a size).']],
  [/^forbidden$/, () => ["Accès refusé : ouvre la page depuis l'adresse que le programme a affichée au lancement.", 'Access refused: open the page from the address the program printed at start.']],
  [/^la page s'exécute hors de l'application/, () => ["Cette page n'est pas servie par Halvorn Corvada : ouvre l'adresse que le programme a affichée.", 'This page is not served by Halvorn Corvada: open the address the program printed.']],
  [/^réponse (tronquée|plus longue que annoncée)$/, () => ['La réponse du programme est arrivée incomplète : réessaie.', "The program's reply arrived incomplete: try again."]],
  [/^(Failed to fetch|NetworkError|Load failed)/, () => ['Le programme ne répond plus : relance-le, puis ouvre la nouvelle adresse qu\'il affiche.', 'The program no longer answers: restart it, then open the new address it prints.']],
  [/^Command (\S+) not found/, () => ['Cette fonction arrive dans une prochaine version.', 'This feature comes in a later version.']],
];

/** The sentence shown to the user for an error (the native text when it is not a known one). */
export function userError(e) {
  const native = formatError(e);
  for (const [re, make] of ERROR_MAP) {
    const m = native.match(re);
    if (m) {
      const [fr, en] = make(m);
      return L(fr, en);
    }
  }
  return native;
}
