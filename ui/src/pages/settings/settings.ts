// The watched-directories checks that need no window: overlap with watched
// folders and which row syncs.
import type { WatchRoot } from '../../api';

// One form for comparing folders: trimmed, "/" separators, no trailing "/",
// a bare drive with its root, lower case.
export function normaliseFolder(path: string): string {
  let p = path.trim().replace(/\\/g, '/');
  if (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1);
  if (/^[A-Za-z]:$/.test(p)) p += '/';
  return p.toLowerCase();
}

// The warning for a folder that is already watched or overlaps a watched one;
// null when it is new ground.
export function overlapWarning(path: string, roots: readonly WatchRoot[]): string | null {
  const chosen = normaliseFolder(path);
  const within = (outer: string, inner: string) => inner.startsWith(outer.endsWith('/') ? outer : `${outer}/`);
  for (const root of roots) {
    const r = normaliseFolder(root.root_id);
    if (r === chosen) return 'The directory you chose is already watched. Adding it again will cause duplicate indexing.';
  }
  for (const root of roots) {
    const r = normaliseFolder(root.root_id);
    if (within(r, chosen) || within(chosen, r))
      return 'The folder you chose overlaps an existing watched folder. Files inside may be indexed more than once under different path prefixes.';
  }
  return null;
}

// The row that syncs: the one named by the core, else the first.
export function syncRootId(roots: readonly WatchRoot[], chosen: string | null | undefined): string | undefined {
  return roots.find((r) => r.root_id === chosen)?.root_id ?? roots[0]?.root_id;
}

export function rootName(root: WatchRoot): string {
  return root.label || root.root_id;
}
