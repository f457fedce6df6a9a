#!/usr/bin/env python3
"""The floors of native/src: shell over lib over the modules over platform.

Fails (exit 1, one line per fault) when a file includes a floor above its own, when a module
includes a module its folder's CMakeLists.txt does not name in its DEPS, or when a header
outside lib, shell and backend (whose clients forward a service's JSON) includes the JSON
library, when a module below lib writes one of the class and verdict sentences that lib writes,
or when a view of the page imports another view outside the features the top README names.
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "src")
include = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]', re.M)
faults = []

def floor(folder):
    return {"shell": 3, "lib": 2, "platform": 0}.get(folder, 1)

deps = {}
for cm in src.glob("*/CMakeLists.txt"):
    m = re.search(r"DEPS([^)]*)", cm.read_text())
    if m:
        deps[cm.parent.name] = {d[3:] for d in m.group(1).split() if d.startswith("hc_")}

def reachable(module):
    seen, todo = set(), [module]
    while todo:
        for d in deps.get(todo.pop(), ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen

for path in sorted(src.rglob("*")):
    if path.suffix not in (".hpp", ".cpp", ".h"):
        continue
    own = path.relative_to(src).parts[0]
    text = path.read_text(errors="replace")
    for inc in include.findall(text):
        top = inc.split("/")[0]
        if "/" in inc and (src / top).is_dir() and top != own:
            if floor(top) > floor(own):
                faults.append(f"{path.relative_to(src)}: includes {inc}, a floor above")
            elif floor(own) == 1 and floor(top) == 1 and top not in reachable(own):
                faults.append(f"{path.relative_to(src)}: includes {inc}, not among {own}'s DEPS")
        if inc.startswith("nlohmann/") and path.suffix == ".hpp" and own not in ("lib", "shell", "backend"):
            faults.append(f"{path.relative_to(src)}: a module header includes {inc}")

# ---- class and verdict sentences ----
# The French sentences of the modules' classes and verdicts are written by lib alone
# (lib/labels_*.cpp), where the page's English layer finds them: a module below lib returns a
# kind and its numbers. A fixed fragment of one of those sentences in a module's source is a
# sentence written below lib.
MOVED_SENTENCES = (
    "Pixel chaud / bruit capteur probable",
    "Traînée — satellite ou avion probable",
    "Source étendue — nuage, halo ou reflet possible",
    "compact allongé, morphologie inhabituelle",
    "Source ponctuelle — étoile probable",
    "Étoiles proches non résolues",
    "Signal à revoir — morphologie inhabituelle",
    "Aucun signal exploitable au-dessus de",
    "vérification manuelle requise",
    "Objet connu probable —",
    "type satellite/avion",
    "Champ stellaire —",
    "Bruit probable — signaux non exploitables",
    "GPU indisponible, repli CPU",
    "Extraction tronquée : trop de composantes",
    "% des pixels sont saturés",
    "Source fixe — étoile scintillante",
    "Avion probable — feux à éclats",
    "Météore probable —",
    "Satellite ou avion lointain probable",
    "Objet proche probable —",
    "trajectoire inhabituelle pour les causes courantes",
    "était SOUS l'horizon",
    "Champ au-dessus de l'horizon",
    "Vidéo trop courte pour mesurer la rotation du ciel",
    "Caméra en mouvement (dérive mesurée",
    "Ciel FIGÉ",
    "Dérive sidérale mesurée conforme",
    "Dérive dans la plage sidérale",
    "Le SOLEIL se trouverait",
    "Plein jour au lieu/heure revendiqués",
    "Aucun astre brillant attendu",
    "Astres brillants attendus dans le champ",
)


def sentence_faults(src):
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or path.relative_to(src).parts[0] in ("lib", "shell"):
            continue
        text = path.read_text(errors="replace")
        for fragment in MOVED_SENTENCES:
            if fragment in text:
                out.append(f"{path.relative_to(src)}: writes \"{fragment}\", a class or verdict sentence that lib writes")
    return out


faults += sentence_faults(src)

# ---- the page's views ------------------------------------------------------------------------
# The page (src/*.js beside native/) keeps the same house: a view never imports another view,
# except the views of one feature. The top README says which modules are views and which views
# form one feature, in its paragraph on the page's modules:
#   The page's views (`a.js`, `b.js`, ...) ... within one feature (`a.js` with `b.js`; ...).
# This reads both lists there, so that the README and the check cannot drift apart, and finds
# every static or dynamic import of a view by another view outside its feature.
def check_page_views(root):
    readme = root / "README.md"
    page = root / "src"
    if not page.is_dir():
        return []
    text = readme.read_text(errors="replace") if readme.is_file() else ""
    views_m = re.search(r"(?i)the page's views \(([^)]*)\)", text)
    features_m = re.search(r"within one feature \(([^)]*)\)", text)
    if not views_m or not features_m:
        return ["README.md: no list of the page's views and of their features"]
    names = lambda s: re.findall(r"`([\w.-]+\.js)`", s)
    views = set(names(views_m.group(1)))
    feature = {}
    for i, group in enumerate(features_m.group(1).split(";")):
        for n in names(group):
            feature[n] = i
    found = []
    for n in sorted(views | set(feature)):
        if not (page / n).is_file():
            found.append(f"README.md: names the page view {n}, which is not in src/")
    imports = re.compile(r"""(?:\bfrom\s*|\bimport\s*\(?\s*)['"]\./([\w.-]+\.js)['"]""")
    for path in sorted(page.glob("*.js")):
        if path.name not in views:
            continue
        for target in sorted(set(imports.findall(path.read_text(errors="replace")))):
            if target in views and target != path.name and not (
                    path.name in feature and feature.get(target) == feature[path.name]):
                found.append(f"src/{path.name}: imports {target}, another view outside its feature")
    return found

faults += check_page_views(src.parents[1])

for f in faults:
    print(f)
print(f"floors: {len(faults)} fault(s)")
sys.exit(1 if faults else 0)
