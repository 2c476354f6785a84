#!/usr/bin/env python3
"""The layer check refuses an include that runs up its table and passes the
ones that run down or stay level, refuses a file whose outermost namespace is
not its folder's module, and refuses another module's use of what a header
keeps for tests, on a small tree of its own."""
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
| 5 | `mirrors/`, then `server/`, then `main/` |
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

### Inside `server/`

| server layer | folders and files |
|---|---|
| 1 | `state`, then `replies` |
| 2 | `tools/` |
| 3 | `guard`, `dispatcher`, then `entry` |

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
    ('server/tools/chat.cpp', 'server/replies.hpp', False),  # a file of the module below its sub-folder
    ('server/replies.cpp', 'server/state.hpp', False),
    ('server/state.cpp', 'server/replies.hpp', True),  # back up the row's order
    ('server/replies.hpp', 'server/tools/table.hpp', True),  # a file below the sub-folder includes it
    ('server/dispatcher.cpp', 'server/tools/table.hpp', False),
    ('server/guard.cpp', 'server/dispatcher.hpp', False),  # side by side in a row
    ('server/dispatcher.hpp', 'server/entry.hpp', True),
    ('server/tools/chat.hpp', 'server/entry.hpp', True),
    ('server/extra.cpp', 'util/json.hpp', True),  # a file of the module that no row names
    ('main/app.cpp', 'server/entry.hpp', False),
    ('sync/key.cpp', 'sync/endpoint.hpp', True),     # files of a module, in a row's order
    ('sync/endpoint.cpp', 'sync/key.hpp', False),
    ('sync/pull/fetch.cpp', 'sync/node.hpp', True),  # a file above a sub-folder
    ('sync/node.cpp', 'sync/pull/fetch.hpp', False),
    ('sync/stray.cpp', 'util/json.hpp', True),       # a file the inner table does not name
]

# A header's part below its "For tests" line, and (file, text, refused) of the
# files that include it.
KEPT_HEADER = (
    'db/core/clock.hpp',
    'namespace db {\n'
    'int now();\n'
    'struct Reading { int value(); };\n'
    '// For tests: not for other modules.\n'
    'inline HookSlot<void(int)> tick_hook;\n'
    'template <typename T>\n'
    'T parse_reading(const char* text);\n'
    'class ManualClock {\n public:\n  int now() const;\n};\n'
    'enum class Drift { None, Slow };\n'
    'constexpr int kMaxDrift = 5;\n'
    '}  // namespace db\n'
    'template <>\nstruct formatter<db::Reading> {};\n',
)
USES = [
    ('db/core/clock.cpp', 'namespace db {\nint now() { return kMaxDrift + parse_reading<int>("1"); }\n}\n', False),
    ('db/files/roots.cpp', 'namespace db {\nint f() { return ManualClock().now(); }\n}\n', False),  # its own module
    ('mirrors/a.cpp', 'namespace mirrors {\nint a() { return db::now() + db::Reading().value(); }\n}\n', False),
    ('mirrors/b.cpp', 'namespace mirrors {\nint b() { return db::parse_reading<int>("2"); }\n}\n', True),
    ('mirrors/c.cpp', 'namespace mirrors {\nvoid c() { db::tick_hook.install(nullptr); }\n}\n', True),
    ('main/d.cpp', 'namespace app {\nusing db::Drift;\nDrift d = Drift::Slow;\n}\n', True),
    ('main/e.cpp', 'namespace app {\nint e() { return db::kMaxDrift; }\n}\n', True),
    ('main/f.cpp', 'namespace app {\nint f() { return reading.now(); }  // ManualClock in a comment\n}\n', False),
    ('main/g.cpp', 'namespace app {\nconst char* g = "ManualClock";\nint kMaxDrifts = 0;\n}\n', False),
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

    def test_refuses_another_modules_use_of_what_a_header_keeps_for_tests(self):
        files = [KEPT_HEADER] + [(file, f'#include "{KEPT_HEADER[0]}"\n' + text) for file, text, _ in USES]
        self.assert_refused(self.check_tree(files), [file for file, _, refused in USES if refused])

    def test_passes_a_tree_that_only_includes_downward(self):
        result = self.run_check([c for c in CASES if not c[2]])
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == '__main__':
    unittest.main()
