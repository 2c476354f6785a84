#!/usr/bin/env python3
"""Compiles the program's sources and its tests' with clang's
-Wthread-safety (syntax only) so the lock annotations are checked: a guarded
member read or written without its mutex held fails the check.

Usage: check_thread_safety.py <compile_commands.json> <source root> [clang++ [file part...]]
(with file parts, only the sources whose path holds one of them)
Only the sources that use the annotations, themselves or through a header
they include, are compiled; the others cannot break them. Three at a time,
or VELMORANT_CHECK_JOBS.
"""
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

ANNOTATED = re.compile(r'\b(GUARDED_BY|PT_GUARDED_BY|REQUIRES|REQUIRES_SHARED|EXCLUDES|util::Mutex|util::SharedMutex)\b')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_texts(folder: pathlib.Path) -> dict[str, str]:
    return {file.relative_to(folder).as_posix(): file.read_text(encoding='utf-8', errors='replace')
            for file in folder.rglob('*') if file.suffix in ('.hpp', '.cpp', '.h')}


def annotated_sources(root: pathlib.Path) -> set[pathlib.Path]:
    """The .cpp files under src/ that hold lock annotations or include a header
    that does. Guarded members are reached only from their own header, its
    source, or a file that includes that header, so this covers every use
    without compiling each file that merely sees a HookSlot somewhere. Under
    tests/, the sources that hold annotations or include a header of tests/
    that does: a test's guarded members live in its own file or its fixture."""
    wanted = set()
    for folder in (root / 'src', root / 'tests'):
        texts = read_texts(folder)
        annotated = {rel for rel, text in texts.items() if ANNOTATED.search(text)}
        def includes_annotated(rel: str, text: str) -> bool:
            here = pathlib.PurePosixPath(rel).parent
            return any(h in annotated or (here / h).as_posix() in annotated for h in INCLUDE.findall(text))
        wanted |= {(folder / rel).resolve() for rel, text in texts.items()
                   if rel.endswith('.cpp') and (rel in annotated or includes_annotated(rel, text))}
    return wanted


def clang_command(entry: dict, clang: str) -> list[str]:
    args = entry.get('arguments') or shlex.split(entry['command'])
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a == '-o':
            skip = True
            continue
        # The build's own warning set is g++'s; this check asks clang for one thing.
        if a in ('-c', '-w') or a.startswith('-W'):
            continue
        out.append(a)
    # Asio 1.74 looks for clang's coroutines in <experimental/coroutine>, which
    # libstdc++ does not have; its <coroutine> serves clang as it serves g++.
    return out + ['-DBOOST_ASIO_HAS_CO_AWAIT=1', '-fsyntax-only', '-Wno-everything', '-Wthread-safety',
                  '-Werror=thread-safety']


def main() -> int:
    database = pathlib.Path(sys.argv[1])
    root = pathlib.Path(sys.argv[2]).resolve()
    clang = sys.argv[3] if len(sys.argv) > 3 else 'clang++-19'
    wanted = annotated_sources(root)
    if len(sys.argv) > 4:
        wanted = {w for w in wanted if any(part in str(w) for part in sys.argv[4:])}
    entries = [e for e in json.loads(database.read_text())
               if pathlib.Path(e['directory'], e['file']).resolve() in wanted]
    if not entries:
        print('check_thread_safety: no annotated source in the compile database')
        return 1

    def check(entry):
        run = subprocess.run(clang_command(entry, clang), cwd=entry['directory'], capture_output=True, text=True)
        return entry['file'], run.returncode, run.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(os.environ.get('VELMORANT_CHECK_JOBS', '3'))) as pool:
        for file, code, stderr in pool.map(check, entries):
            if code != 0:
                failed += 1
                print(stderr, end='')
    print(f'check_thread_safety: {len(entries)} sources, {failed} failed')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
