#!/usr/bin/env python3
"""Every `#include "<folder>/..."` under src/ respects the layer table of
src/README.md: a module includes headers of its own layer or below, never
above. Within a row, folders joined by "then" are ordered (`util/`, then
`platform/`, then `net/`). A module with a table "Inside `<module>/`" keeps
its sub-folders in that table's layers the same way, and a sub-folder of it
that the table does not name is refused. An inner table may name the files
directly in the module's folder as well (`name`, for name.hpp and name.cpp):
they are then ranked as the folders are, and a file it does not name is
refused.

Each file also declares its names in its folder's module: the outermost
namespace it opens is `<module>` (or `<module>::...`), `app` for `main/`.

Usage: check_layers.py <source root>   (the folder holding src/README.md)
Exit 1 with one line per include that runs upward or namespace that is not
its folder's.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Folders whose namespace is not their own name.
NAMESPACE_OF = {'main': 'app'}
# Folders that declare no names of the system (the engine's glue).
NO_NAMESPACE = {'sqlcipher'}


def table_rows(text: str):
    """(layer, cell) of every numbered row of the tables in `text`."""
    for row in re.finditer(r'^\|\s*(\d+)\s*\|(.*)\|\s*$', text, re.M):
        yield int(row.group(1)), row.group(2)


def ordered_names(cell: str, files: bool = False):
    """(place within the row, folder) of the folders a row names; subfolders in
    parentheses describe a module's own parts and are skipped. With `files`,
    a name without the closing "/" names the file pair `<name>.hpp`/`.cpp`
    directly in the module's folder, and is given with a "." in front."""
    top = re.sub(r'\([^)]*\)', '', cell)
    for place, part in enumerate(re.split(r',?\s*\bthen\b', top)):
        for name, slash in re.findall(r'`([\w/]+?)(/?)`', part):
            if slash:
                yield place, name
            elif files:
                yield place, '.' + name


def read_layers(readme: str) -> tuple[dict[str, tuple], set[str], set[str]]:
    """Folder (or a module's file, without its suffix) -> rank from the
    README, the modules whose sub-folders are all named by an inner table,
    and the files that inner tables name."""
    section = readme.split('## Layers', 1)[1].split('\n## ', 1)[0]
    parts = re.split(r'^### Inside `([\w/]+)/`.*$', section, flags=re.M)
    modules, inner = parts[0], dict(zip(parts[1::2], parts[2::2]))
    ranks = {}
    for layer, cell in table_rows(modules):
        for place, name in ordered_names(cell):
            ranks[name] = (layer, place, 0, 0)
    if not ranks:
        raise SystemExit('check_layers: no layer table found in src/README.md')
    files = set()
    for module, text in inner.items():
        if module not in ranks:
            raise SystemExit(f'check_layers: "Inside `{module}/`" names a module that no layer row has')
        layer, place, _, _ = ranks[module]
        rows = list(table_rows(text))
        if not rows:
            raise SystemExit(f'check_layers: the table "Inside `{module}/`" has no rows')
        for inner_layer, cell in rows:
            for inner_place, name in ordered_names(cell, files=True):
                key = module if name == module else f'{module}/{name.lstrip(".")}'
                if name.startswith('.'):
                    files.add(key)
                ranks[key] = (layer, place, inner_layer, inner_place)
    return ranks, set(inner), files


def module_of(path: str, ranks: dict) -> str | None:
    """The most specific folder (or named file) of the table that holds
    `path` (relative to src/)."""
    stem = path.rsplit('.', 1)[0]
    if '/' in stem and stem in ranks:
        return stem
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        name = '/'.join(parts[:n])
        if name in ranks:
            return name
    return None


def namespace_faults(rel: str, text: str) -> list[str]:
    top = rel.split('/')[0]
    if top in NO_NAMESPACE or '/' not in rel:
        return []
    want = NAMESPACE_OF.get(top, top)
    found = []
    depth = 0
    # Only namespaces opened outside every brace count as outermost.
    for m in re.finditer(r'[{}]|^namespace\s+([A-Za-z_]\w*)(?:::[\w:]+)?\s*\{', text, re.M):
        if m.group(0) == '}':
            depth -= 1
            continue
        if m.group(0) == '{':
            depth += 1
            continue
        if depth == 0 and m.group(1) != want:
            line = text.count('\n', 0, m.start()) + 1
            found.append(f'src/{rel}:{line}: namespace {m.group(1)} in {top}/, whose names live in {want}::')
        depth += 1
    return found


def strip_comments_and_strings(text: str) -> str:
    """The text with comments, string and character literals blanked (line
    breaks kept), so braces inside them are not counted."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


def violations(root: pathlib.Path) -> list[str]:
    src = root / 'src'
    ranks, closed, files = read_layers((src / 'README.md').read_text(encoding='utf-8'))
    with_files = {key.split('/')[0] for key in files}

    def shown(key: str) -> str:
        return key if key in files else key + '/'

    found = []
    for file in sorted(src.rglob('*')):
        if file.suffix not in ('.hpp', '.cpp', '.h', '.cc', '.in'):
            continue
        rel = file.relative_to(src).as_posix()
        text = file.read_text(encoding='utf-8', errors='replace')
        found += namespace_faults(rel, strip_comments_and_strings(text))
        own = module_of(rel, ranks)
        if own in closed and rel.count('/') > 1:
            found.append(f'src/{rel}: {own}/{rel.split("/")[1]}/ is in no row of the table "Inside `{own}/`"')
            continue
        if own in with_files and rel.count('/') == 1:
            found.append(f'src/{rel}: {rel.rsplit(".", 1)[0]} is in no row of the table "Inside `{own}/`"')
            continue
        if own is None:
            continue
        for m in INCLUDE.finditer(text):
            header = m.group(1)
            target = module_of(header, ranks)
            if target is None or ranks[target] <= ranks[own]:
                continue
            line = text.count('\n', 0, m.start()) + 1
            found.append(f'src/{rel}:{line}: {shown(own)} includes "{header}" of {shown(target)}, which sits above it')
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.')
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f'check_layers: {len(found)} place(s) break the layer tables or the namespace rule of src/README.md')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
