#!/usr/bin/env python3
"""The layer check refuses an include that runs up its table and passes the
ones that run down or stay level, and refuses a file whose outermost
namespace is not its folder's module, on a small tree of its own."""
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
| 3 | `db/` (its store areas, below) |
| 4 | `ingestion/` (its folders, below) |
| 5 | `mirrors/`, then `main/` |
| 6 | `sync/` (its files, below) |

### Inside `db/`

| db layer | folders |
|---|---|
| 1 | `core/` |
| 2 | `graph/`, `provenance/` |
| 3 | `search/` |
| 4 | `files/` |
| 5 | `db/` itself (`schema`) |

### Inside `ingestion/`

| ingestion layer | folders |
|---|---|
| 1 | `formats/` |
| 2 | `index/` |
| 3 | `watch/` |

### Inside `sync/`

| sync layer | files and folders |
|---|---|
| 1 | `key`, then `endpoint` |
| 2 | `pull/` |
| 3 | `node` |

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
    ('db/files/chunks.cpp', 'db/graph/names.hpp', False),  # a lower store area
    ('db/graph/names.cpp', 'db/provenance/marks.hpp', False),  # store areas side by side
    ('db/search/hybrid.cpp', 'db/files/roots.hpp', True),  # a higher store area
    ('db/files/removal.cpp', 'db/search/hybrid.hpp', False),
    ('db/schema.cpp', 'db/files/roots.hpp', False),  # db's own files sit on top
    ('db/files/inventory.cpp', 'db/schema.hpp', True),
    ('db/vectors/scan.cpp', 'util/json.hpp', True),  # an area the table does not name
    ('embedding/f.cpp', 'db/search/hybrid.hpp', True),
    ('main/main.cpp', 'db/files/roots.hpp', False),
    ('util/b.cpp', 'sqlite3.h', False),              # not a folder of the table
    ('ingestion/index/ingest.cpp', 'ingestion/watch/events.hpp', True),  # back up inside ingestion
    ('ingestion/watch/events.cpp', 'ingestion/index/ingest.hpp', False),
    ('ingestion/index/queue.cpp', 'ingestion/formats/pdf.hpp', False),
    ('ingestion/formats/html.cpp', 'ingestion/index/ingest.hpp', True),
    ('ingestion/cache/c.cpp', 'util/json.hpp', True),  # a folder the inner table does not name
    ('ingestion/formats/pdf.cpp', 'mirrors/front.hpp', True),
    ('main/app.cpp', 'mirrors/front.hpp', False),   # the row's order
    ('mirrors/front.cpp', 'main/app.hpp', True),
    ('sync/key.cpp', 'sync/endpoint.hpp', True),     # files of a module, in a row's order
    ('sync/endpoint.cpp', 'sync/key.hpp', False),
    ('sync/pull/fetch.cpp', 'sync/node.hpp', True),  # a file above a sub-folder
    ('sync/node.cpp', 'sync/pull/fetch.hpp', False),
    ('sync/stray.cpp', 'util/json.hpp', True),       # a file the inner table does not name
]

# (file, its text, refused): the outermost namespace must be the folder's module.
NAMESPACES = [
    ('vault/kinds.hpp', 'namespace ingestion {\nint a();\n}  // namespace ingestion\n', True),
    ('vault/walk.hpp', 'namespace vault {\nnamespace detail {\nint b();\n}\n}\n', False),
    ('vault/okf.hpp', 'namespace vault::okf_sync {\nint c();\n}\n', False),
    ('vault/more.cpp', 'namespace fs = std::filesystem;\nnamespace {\nint d() { return 0; }\n}\nnamespace vault {}\n', False),
    ('main/app.hpp', 'namespace app {\nint e();\n}\n', False),
    ('main/cmd.cpp', 'namespace main {\nint f();\n}\n', True),
    ('db/core/err.hpp', 'namespace db {\nstruct S { int g; };\n}\nnamespace device_sync {\nint h();\n}\n', True),
    ('mirrors/note.hpp', '// namespace ingestion {\nconst char* s = "namespace ingestion {";\nnamespace mirrors {}\n', False),
]


class LayerCheck(unittest.TestCase):
    def check_tree(self, files):
        """Runs the check on a tree of (path, text) files."""
        with tempfile.TemporaryDirectory() as root:
            src = pathlib.Path(root) / 'src'
            src.mkdir()
            (src / 'README.md').write_text(README)
            for file, text in files:
                path = src / file
                path.parent.mkdir(parents=True, exist_ok=True)
                with path.open('a') as f:
                    f.write(text)
            return subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)

    def run_check(self, cases):
        return self.check_tree([(file, f'#include "{header}"\n') for file, header, _ in cases])

    def assert_refused(self, result, expected):
        self.assertEqual(result.returncode, 1, result.stdout)
        refused = {line.split(':')[0] for line in result.stdout.splitlines() if line.startswith('src/')}
        self.assertEqual(refused, {f'src/{file}' for file in expected})

    def test_refuses_exactly_the_upward_includes(self):
        self.assert_refused(self.run_check(CASES), [file for file, _, up in CASES if up])

    def test_refuses_exactly_the_files_outside_their_folders_namespace(self):
        result = self.check_tree([(file, text) for file, text, _ in NAMESPACES])
        self.assert_refused(result, [file for file, _, bad in NAMESPACES if bad])

    def test_passes_a_tree_that_only_includes_downward(self):
        result = self.run_check([c for c in CASES if not c[2]])
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == '__main__':
    unittest.main()
