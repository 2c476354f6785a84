#!/usr/bin/env python3
"""The layer check refuses an include that runs up its table and passes the
ones that run down or stay level, on a small tree of its own."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / 'scripts' / 'check_layers.py'

README = """# Source map

## Layers

| layer | folders |
|---|---|
| 1 | `util/`, then `net/` |
| 2 | `embedding/`, `vault/` |
| 3 | `db/` (`core/` first, then the store areas) |
| 4 | `main/` |

## Next section
"""

# (including file, included header, refused)
CASES = [
    ('util/a.cpp', 'net/server.hpp', True),          # above, within a row's order
    ('net/server.cpp', 'util/json.hpp', False),      # below
    ('embedding/e.cpp', 'vault/kinds.hpp', False),   # the same layer
    ('vault/kinds.cpp', 'db/core/error.hpp', True),  # a layer above
    ('db/core/schema.cpp', 'db/files/roots.hpp', True),  # a store area above core
    ('db/files/roots.cpp', 'db/core/error.hpp', False),
    ('db/files/chunks.cpp', 'db/graph/names.hpp', False),  # store areas side by side
    ('main/main.cpp', 'db/files/roots.hpp', False),
    ('util/b.cpp', 'sqlite3.h', False),              # not a folder of the table
]


class LayerCheck(unittest.TestCase):
    def run_check(self, cases):
        with tempfile.TemporaryDirectory() as root:
            src = pathlib.Path(root) / 'src'
            src.mkdir()
            (src / 'README.md').write_text(README)
            for n, (file, header, _) in enumerate(cases):
                path = src / file
                path.parent.mkdir(parents=True, exist_ok=True)
                with path.open('a') as f:
                    f.write(f'#include "{header}"\n')
            return subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)

    def test_refuses_exactly_the_upward_includes(self):
        result = self.run_check(CASES)
        self.assertEqual(result.returncode, 1, result.stdout)
        refused = {line.split(':')[0] for line in result.stdout.splitlines() if line.startswith('src/')}
        self.assertEqual(refused, {f'src/{file}' for file, _, up in CASES if up})

    def test_passes_a_tree_that_only_includes_downward(self):
        result = self.run_check([c for c in CASES if not c[2]])
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == '__main__':
    unittest.main()
