#!/usr/bin/env python3
"""Every `#include "<folder>/..."` under src/ respects the layer table of
src/README.md: a module includes headers of its own layer or below, never
above. Within a row, folders joined by "then" are ordered (`util/`, then
`platform/`, then `net/`). A module with a table "Inside `<module>/`" keeps
its sub-folders in that table's layers the same way, and a sub-folder of it
that the table does not name is refused. Such a table may also place the
module's own files, named by their stem (`dispatcher`); once it names one,
a file of the module that it does not name is refused.

Each file also declares its names in its folder's module: the outermost
namespace it opens is `<module>` (or `<module>::...`), `app` for `main/`.

What a header declares below its line `// For tests: not for other modules.`
is named by no file of another module under src/ that includes the header
(tests/ and bench/ may call it).

Usage: check_layers.py <source root>   (the folder holding src/README.md)
Exit 1 with one line per include that runs upward, namespace that is not
its folder's, or use of a declaration kept for tests.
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
    also the stems of the module's own files a row names (`dispatcher`),
    each with a dot after it."""
    top = re.sub(r'\([^)]*\)', '', cell)
    for place, part in enumerate(re.split(r',?\s*\bthen\b', top)):
        for name, slash in re.findall(r'`([\w/]+?)(/?)`', part):
            if slash or files:
                yield place, name if slash else name + '.'


def read_layers(readme: str) -> tuple[dict[str, tuple], set[str]]:
    """Folder -> rank from the README, and the modules whose sub-folders are
    all named by an inner table."""
    section = readme.split('## Layers', 1)[1].split('\n## ', 1)[0]
    parts = re.split(r'^### Inside `([\w/]+)/`.*$', section, flags=re.M)
    modules, inner = parts[0], dict(zip(parts[1::2], parts[2::2]))
    ranks = {}
    for layer, cell in table_rows(modules):
        for place, name in ordered_names(cell):
            ranks[name] = (layer, place, 0, 0)
    if not ranks:
        raise SystemExit('check_layers: no layer table found in src/README.md')
    for module, text in inner.items():
        if module not in ranks:
            raise SystemExit(f'check_layers: "Inside `{module}/`" names a module that no layer row has')
        layer, place, _, _ = ranks[module]
        rows = list(table_rows(text))
        if not rows:
            raise SystemExit(f'check_layers: the table "Inside `{module}/`" has no rows')
        for inner_layer, cell in rows:
            for inner_place, name in ordered_names(cell, files=True):
                key = module if name == module else f'{module}/{name}'
                ranks[key] = (layer, place, inner_layer, inner_place)
    return ranks, set(inner)


def module_of(path: str, ranks: dict) -> str | None:
    """The most specific place of the tables that holds `path` (relative to
    src/): the file itself ("<module>/<stem>."), else its folder."""
    stem = path.rsplit('.', 1)[0] + '.'
    if stem in ranks:
        return stem
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        name = '/'.join(parts[:n])
        if name in ranks:
            return name
    return None


def place_name(key: str) -> str:
    """A folder as `db/files/`, a module's own file as `mcp_server/dispatcher`."""
    return key[:-1] if key.endswith('.') else key + '/'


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


FOR_TESTS = '// For tests: not for other modules.'
KEYWORDS = {'operator', 'static', 'inline', 'constexpr', 'const', 'virtual', 'explicit', 'extern', 'return',
            'sizeof', 'decltype', 'noexcept', 'alignas', 'requires', 'template', 'typename'}


def names_for_tests(text: str) -> set[str]:
    """The names a header declares below its "For tests" line, at the level
    of the line itself: functions, types, aliases and variables (members of a
    type declared there go with the type)."""
    at = text.find(FOR_TESTS)
    if at < 0:
        return set()
    body = strip_comments_and_strings(text[at:])
    body = re.sub(r'\[\[.*?\]\]', ' ', body, flags=re.S)
    body = re.sub(r'^\s*#.*$', ' ', body, flags=re.M)
    # A namespace opened below the line keeps its declarations at that level.
    body = re.sub(r'\bnamespace\s+[\w:]*\s*\{', ' ', body)
    statements, depth, start = [], 0, 0
    for i, ch in enumerate(body):
        if ch == '{':
            if depth == 0:
                statements.append(body[start:i])
            depth += 1
        elif ch == '}':
            depth -= 1
            if depth < 0:
                break  # the namespace that holds the line ends
            if depth == 0:
                start = i + 1
        elif ch == ';' and depth == 0:
            statements.append(body[start:i])
            start = i + 1
    names = set()
    for statement in statements:
        statement = re.sub(r'\btemplate\s*<[^;{]*?>\s*(?=\w)', '', statement.strip())
        if not statement:
            continue
        kind = re.match(r'(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(\w+)', statement)
        alias = re.match(r'using\s+(\w+)\s*=', statement)
        if kind or alias:
            names.add((kind or alias).group(1))
            continue
        if statement.startswith(('using ', 'friend ', 'public', 'private', 'protected')):
            continue
        # The identifier before the first parenthesis outside template
        # arguments names a function; without one, the last names a variable.
        angle, head = 0, statement
        for i, ch in enumerate(statement):
            angle += {'<': 1, '>': -1}.get(ch, 0)
            if ch in '(=' and angle <= 0:
                head = statement[:i]
                break
        idents = [w for w in re.findall(r'[A-Za-z_]\w*', head) if w not in KEYWORDS]
        if idents:
            names.add(idents[-1])
    return names


def for_tests_faults(texts: dict[str, str], ranks: dict) -> list[str]:
    """Uses, outside a header's module, of what it keeps for tests."""
    kept = {}
    for rel, text in texts.items():
        if rel.endswith(('.hpp', '.h')):
            names = names_for_tests(text)
            if names:
                kept[rel] = names
    found = []
    for rel, text in texts.items():
        top = rel.split('/')[0]
        code = None
        for m in INCLUDE.finditer(text):
            header = m.group(1)
            if header not in kept or header.split('/')[0] == top:
                continue
            code = code if code is not None else strip_comments_and_strings(text)
            for name in sorted(kept[header]):
                use = re.search(rf'(?<![\w.>]){name}\b|(?<=::){name}\b', code)
                if use:
                    line = code.count('\n', 0, use.start()) + 1
                    found.append(f'src/{rel}:{line}: {name} of "{header}" is kept for tests, below its "For tests" line')
    return found


def violations(root: pathlib.Path) -> list[str]:
    src = root / 'src'
    ranks, closed = read_layers((src / 'README.md').read_text(encoding='utf-8'))
    own_files = {key.split('/')[0] for key in ranks if key.endswith('.')}
    found = []
    texts = {}
    for file in sorted(src.rglob('*')):
        if file.suffix not in ('.hpp', '.cpp', '.h', '.cc', '.in'):
            continue
        rel = file.relative_to(src).as_posix()
        text = file.read_text(encoding='utf-8', errors='replace')
        texts[rel] = text
        found += namespace_faults(rel, strip_comments_and_strings(text))
        own = module_of(rel, ranks)
        if own in closed and rel.count('/') > 1:
            found.append(f'src/{rel}: {own}/{rel.split("/")[1]}/ is in no row of the table "Inside `{own}/`"')
            continue
        if own in own_files and rel.count('/') == 1:
            found.append(f'src/{rel}: {pathlib.PurePath(rel).stem} is in no row of the table "Inside `{own}/`"')
            continue
        if own is None:
            continue
        for m in INCLUDE.finditer(text):
            header = m.group(1)
            target = module_of(header, ranks)
            if target is None or ranks[target] <= ranks[own]:
                continue
            line = text.count('\n', 0, m.start()) + 1
            found.append(f'src/{rel}:{line}: {place_name(own)} includes "{header}" of {place_name(target)}, which sits above it')
    return found + for_tests_faults(texts, ranks)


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
