#!/usr/bin/env python3
"""Every `#include "<folder>/..."` under src/ respects the layer table of
src/README.md: a module includes headers of its own layer or below, never
above. Within a row, folders joined by "then" are ordered (`util/`, then
`platform/`, then `net/`), and db's `core/` comes before its store areas.

Usage: check_layers.py <source root>   (the folder holding src/README.md)
Exit 1 with one line per include that runs upward.
"""
import pathlib
import re
import sys

# Includes from db/core into a store area that are still being moved out, as
# (including file, included header) relative to src/; none are left.
DB_CORE_EXCEPTIONS: set[tuple[str, str]] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers(readme: str) -> dict[str, tuple[int, int]]:
    """Folder -> (layer, place within the layer) from the README's table."""
    section = readme.split('## Layers', 1)[1].split('\n## ', 1)[0]
    ranks = {}
    for row in re.finditer(r'^\|\s*(\d+)\s*\|(.*)\|\s*$', section, re.M):
        layer = int(row.group(1))
        cell = row.group(2)
        # Subfolders in parentheses describe the module's own parts.
        top = re.sub(r'\([^)]*\)', '', cell)
        for place, part in enumerate(re.split(r',?\s*\bthen\b', top)):
            for name in re.findall(r'`([\w/]+)/`', part):
                ranks[name] = (layer, place)
        if 'core/` first' in cell:
            ranks['db/core'] = (layer, 0)
            ranks['db'] = (layer, 1)
    if not ranks:
        raise SystemExit('check_layers: no layer table found in src/README.md')
    return ranks


def module_of(path: str, ranks: dict) -> str | None:
    """The most specific folder of the table that holds `path` (relative to src/)."""
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        name = '/'.join(parts[:n])
        if name in ranks:
            return name
    return None


def violations(root: pathlib.Path) -> tuple[list[str], set]:
    src = root / 'src'
    ranks = read_layers((src / 'README.md').read_text(encoding='utf-8'))
    found, used = [], set()
    for file in sorted(src.rglob('*')):
        if file.suffix not in ('.hpp', '.cpp', '.h', '.cc', '.in'):
            continue
        rel = file.relative_to(src).as_posix()
        own = module_of(rel, ranks)
        if own is None:
            continue
        text = file.read_text(encoding='utf-8', errors='replace')
        for m in INCLUDE.finditer(text):
            header = m.group(1)
            target = module_of(header, ranks)
            if target is None or ranks[target] <= ranks[own]:
                continue
            if (rel, header) in DB_CORE_EXCEPTIONS:
                used.add((rel, header))
                continue
            line = text.count('\n', 0, m.start()) + 1
            found.append(f'src/{rel}:{line}: {own}/ includes "{header}" of {target}/, which sits above it')
    return found, used


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.')
    found, used = violations(root)
    for stale in sorted(DB_CORE_EXCEPTIONS - used):
        print(f'check_layers: the exception {stale} no longer occurs; remove it from the list')
    for line in found:
        print(line)
    if found:
        print(f'check_layers: {len(found)} include(s) run up the layer table of src/README.md')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
