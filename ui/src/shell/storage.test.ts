import { describe, expect, it } from 'vitest';
import { loadPaths, loadPort, parsePort, samePath, toDatabaseFile, type KeyValueStore } from './storage';

function memory(values: Record<string, string>): KeyValueStore {
  const map = new Map(Object.entries(values));
  return { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
}

describe('local storage rules', () => {
  it.each([
    ['3002', 3002],
    ['1024', 1024],
    ['65535', 65535],
    ['80', 3001],
    ['1023', 3001],
    ['70000', 3001],
    ['abc', 3001],
    ['3002.5', 3001],
    ['3e3', 3001],
    ['-3002', 3001],
    ['', 3001],
  ])('port %j reads as %d', (stored, port) => {
    expect(parsePort(stored)).toBe(port);
    expect(loadPort(memory({ velmorant_mcp_port: stored }))).toBe(port);
  });

  it('reads 3001 when no port is stored', () => {
    expect(loadPort(memory({}))).toBe(3001);
  });

  it('counts paths as saved only when both are non-empty', () => {
    expect(loadPaths(memory({ velmorant_db_path: '/d', velmorant_watch_path: '/w' }))).toEqual({
      dbPath: '/d',
      watchPath: '/w',
    });
    expect(loadPaths(memory({ velmorant_db_path: '/d', velmorant_watch_path: '' }))).toBeNull();
    expect(loadPaths(memory({ velmorant_watch_path: '/w' }))).toBeNull();
  });

  it.each([
    ['/data/', '/data/memory.db'],
    ['/data//', '/data/memory.db'],
    ['/data', '/data/memory.db'],
    ['/data/vault.sqlite', '/data/vault.sqlite'],
    ['/data/memory.db', '/data/memory.db'],
    ['/data/db.backup', '/data/db.backup/memory.db'],
  ])('database path %j names the file %j', (input, file) => {
    expect(toDatabaseFile(input)).toBe(file);
  });

  it('compares vault paths without trailing slashes or case', () => {
    expect(samePath('/Data/memory.db', '/data/memory.db/')).toBe(true);
    expect(samePath('/data/a.db', '/data/b.db')).toBe(false);
  });
});
