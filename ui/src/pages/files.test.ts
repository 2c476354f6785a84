import { describe, expect, it } from 'vitest';
import { filterFiles, nextSort, sortFiles, type SortState } from './Files';
import { profileFilledIn } from './Dashboard';

const files = [
  { path: '/v/report/notes.md', chunks_count: 2, added_at: '2026-01-02T10:00:00Z' },
  { path: '/v/q3-report.pdf', chunks_count: 9, added_at: '2026-01-01T10:00:00Z' },
  { path: '/v/a.txt', added_at: '2026-01-03T10:00:00Z' },
];

describe('Files page', () => {
  it('filters on the file name only, case-insensitively', () => {
    expect(filterFiles(files, 'REPORT').map((f) => f.path)).toEqual(['/v/q3-report.pdf']);
    expect(filterFiles(files, '')).toHaveLength(3);
  });

  it('starts newest first and flips on a second click of the same column', () => {
    let sort: SortState = { column: 'date', descending: true };
    expect(sortFiles(files, sort).map((f) => f.path)).toEqual(['/v/a.txt', '/v/report/notes.md', '/v/q3-report.pdf']);
    sort = nextSort(sort, 'chunks');
    expect(sortFiles(files, sort).map((f) => f.chunks_count ?? 0)).toEqual([9, 2, 0]);
    sort = nextSort(sort, 'chunks');
    expect(sortFiles(files, sort).map((f) => f.chunks_count ?? 0)).toEqual([0, 2, 9]);
    expect(nextSort(sort, 'name')).toEqual({ column: 'name', descending: true });
  });
});

describe('Dashboard profile item', () => {
  it.each([
    [{ display_name: 'My Profile', metadata: {} }, false],
    [{ display_name: 'My Profile', metadata: null }, false],
    [undefined, false],
    [{ display_name: 'Ana', metadata: {} }, true],
    [{ display_name: 'My Profile', metadata: { city: 'Oslo' } }, true],
  ])('%j counts as filled in: %s', (profile, done) => {
    expect(profileFilledIn(profile)).toBe(done);
  });
});
