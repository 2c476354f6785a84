// The UI's modules form no circle of imports, types included: a circle makes
// the order in which modules start depend on who is imported first.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

function resolve(from: string, spec: string): string | null {
  if (!spec.startsWith('.')) return null;
  const parts = from.split('/').slice(0, -1);
  for (const p of spec.split('/')) {
    if (p === '..') parts.pop();
    else if (p !== '.') parts.push(p);
  }
  const base = parts.join('/');
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((f) => f in sources) ?? null;
}

// The first circle found, as the modules along it; empty when there is none.
function findCircle(imports: Map<string, string[]>): string[] {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (m: string): string[] => {
    if (state.get(m) === 'done') return [];
    if (state.get(m) === 'open') return [...path.slice(path.indexOf(m)), m];
    state.set(m, 'open');
    path.push(m);
    for (const next of imports.get(m) ?? []) {
      const circle = visit(next);
      if (circle.length > 0) return circle;
    }
    path.pop();
    state.set(m, 'done');
    return [];
  };
  for (const m of imports.keys()) {
    const circle = visit(m);
    if (circle.length > 0) return circle;
  }
  return [];
}

describe('imports', () => {
  it('finds a circle, a type-only one too', () => {
    const graph = new Map([
      ['a', ['b']],
      ['b', ['c']],
      ['c', ['a']],
      ['d', ['a']],
    ]);
    expect(findCircle(graph)).toEqual(['a', 'b', 'c', 'a']);
    expect(findCircle(new Map([['a', ['b']], ['b', []]]))).toEqual([]);
  });

  it('form no circle among the UI modules', () => {
    const imports = new Map<string, string[]>();
    for (const [file, text] of Object.entries(sources)) {
      const specs = [...text.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+'([^']+)'/gms)].map((m) => m[1]);
      imports.set(file, specs.map((s) => resolve(file, s)).filter((f): f is string => f !== null));
    }
    expect(imports.size).toBeGreaterThan(20);
    expect(findCircle(imports)).toEqual([]);
  });
});
