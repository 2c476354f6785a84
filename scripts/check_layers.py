#!/usr/bin/env python3
"""Every `#include "<folder>/..."` under src/ respects the layer table of
src/README.md: a module includes headers of its own layer or below, never
above. Within a row, folders joined by "then" are ordered (`util/`, then
`platform/`, then `net/`). Inside `db/`, the store areas keep the layers of
the README's "Inside `db/`" table, and a folder of db that the table does
not name is refused.

Usage: check_layers.py <source root>   (the folder holding src/README.md)
Exit 1 with one line per include that runs upward.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def table_rows(text: str):
    """(layer, cell) of every numbered row of the tables in `text`."""
    for row in re.finditer(r'^\|\s*(\d+)\s*\|(.*)\|\s*$', text, re.M):
        yield int(row.group(1)), row.group(2)


def read_layers(readme: str) -> dict[str, tuple[int, int, int]]:
    """Folder -> (layer, place within the layer, db layer) from the README."""
    section = readme.split('## Layers', 1)[1].split('\n## ', 1)[0]
    modules, _, inside_db = section.partition('### Inside `db/`')
    ranks = {}
    for layer, cell in table_rows(modules):
        # Subfolders in parentheses describe the module's own parts.
        top = re.sub(r'\([^)]*\)', '', cell)
        for place, part in enumerate(re.split(r',?\s*\bthen\b', top)):
            for name in re.findall(r'`([\w/]+)/`', part):
                ranks[name] = (layer, place, 0)
    if not ranks:
        raise SystemExit('check_layers: no layer table found in src/README.md')
    if 'db' in ranks:
        layer, place, _ = ranks['db']
        areas = list(table_rows(inside_db))
        if not areas:
            raise SystemExit('check_layers: no table "Inside `db/`" found in src/README.md')
        for db_layer, cell in areas:
            for name in re.findall(r'`([\w/]+)/`', re.sub(r'\([^)]*\)', '', cell)):
                ranks['db' if name == 'db' else f'db/{name}'] = (layer, place, db_layer)
    return ranks


def module_of(path: str, ranks: dict) -> str | None:
    """The most specific folder of the table that holds `path` (relative to src/)."""
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        name = '/'.join(parts[:n])
        if name in ranks:
            return name
    return None


def violations(root: pathlib.Path) -> list[str]:
    src = root / 'src'
    ranks = read_layers((src / 'README.md').read_text(encoding='utf-8'))
    found = []
    for file in sorted(src.rglob('*')):
        if file.suffix not in ('.hpp', '.cpp', '.h', '.cc', '.in'):
            continue
        rel = file.relative_to(src).as_posix()
        own = module_of(rel, ranks)
        if own == 'db' and rel.count('/') > 1:
            found.append(f'src/{rel}: db/{rel.split("/")[1]}/ is in no row of the table "Inside `db/`"')
            continue
        if own is None:
            continue
        text = file.read_text(encoding='utf-8', errors='replace')
        for m in INCLUDE.finditer(text):
            header = m.group(1)
            target = module_of(header, ranks)
            if target is None or ranks[target] <= ranks[own]:
                continue
            line = text.count('\n', 0, m.start()) + 1
            found.append(f'src/{rel}:{line}: {own}/ includes "{header}" of {target}/, which sits above it')
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.')
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f'check_layers: {len(found)} place(s) break the layer tables of src/README.md')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
