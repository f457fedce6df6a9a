#!/usr/bin/env python3
"""The floors check on a page of its own making: a view importing another view fails it with
one line, unless the README puts both in one feature; a README without the lists fails too."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_floors.py")
README = """- The page's modules: the page's views (`a.js`, `b.js`, `c.js`) never import one another,
  except within one feature (`b.js` with `c.js`).
"""
CASES = [
    # (README, files, exit code, fault lines)
    (README, {"a.js": "import { x } from './util.js';\n", "util.js": ""}, 0, []),
    (README, {"a.js": "import { y } from './b.js';\n"}, 1, ["src/a.js: imports b.js, another view outside its feature"]),
    (README, {"a.js": "const m = await import('./c.js');\n"}, 1, ["src/a.js: imports c.js, another view outside its feature"]),
    (README, {"b.js": "import './c.js';\n", "c.js": "import { b } from './b.js';\n"}, 0, []),
    (README, {"util.js": "import { a } from './a.js';\n"}, 0, []),
    ("No lists here.\n", {"a.js": ""}, 1, ["README.md: no list of the page's views and of their features"]),
    (README.replace("`c.js`)", "`d.js`)"), {}, 1, ["README.md: names the page view d.js, which is not in src/"]),
]

failed = 0
for i, (readme, files, code, lines) in enumerate(CASES):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "native" / "src").mkdir(parents=True)
        (root / "src").mkdir()
        (root / "README.md").write_text(readme)
        for name in ("a.js", "b.js", "c.js"):
            (root / "src" / name).write_text(files.get(name, ""))
        for name, text in files.items():
            (root / "src" / name).write_text(text)
        run = subprocess.run([sys.executable, str(CHECK), str(root / "native" / "src")], capture_output=True, text=True)
        got = run.stdout.splitlines()[:-1]
        if run.returncode != code or got != lines:
            failed += 1
            print(f"case {i}: exit {run.returncode}, lines {got}; expected exit {code}, lines {lines}")
print(f"page views check: {len(CASES) - failed} of {len(CASES)} cases as expected")
sys.exit(1 if failed else 0)
