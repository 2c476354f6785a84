// The three values the page keeps in local storage between launches.

export const DB_PATH_KEY = 'velmorant_db_path';
export const WATCH_PATH_KEY = 'velmorant_watch_path';
export const MCP_PORT_KEY = 'velmorant_mcp_port';
export const DEFAULT_MCP_PORT = 3001;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// A stored port counts only as a whole decimal number from 1024 to 65535.
export function parsePort(text: string | null | undefined): number {
  if (text == null || !/^\d+$/.test(text.trim())) return DEFAULT_MCP_PORT;
  const port = Number(text.trim());
  return Number.isInteger(port) && port >= 1024 && port <= 65535 ? port : DEFAULT_MCP_PORT;
}

export function loadPort(store: KeyValueStore): number {
  return parsePort(store.getItem(MCP_PORT_KEY));
}

export function savePort(store: KeyValueStore, port: number): void {
  store.setItem(MCP_PORT_KEY, String(port));
}

// Both paths, or nothing: one path alone is not a configuration.
export function loadPaths(store: KeyValueStore): { dbPath: string; watchPath: string } | null {
  const dbPath = store.getItem(DB_PATH_KEY) ?? '';
  const watchPath = store.getItem(WATCH_PATH_KEY) ?? '';
  return dbPath !== '' && watchPath !== '' ? { dbPath, watchPath } : null;
}

export function savePaths(store: KeyValueStore, dbPath: string, watchPath: string): void {
  store.setItem(DB_PATH_KEY, dbPath);
  store.setItem(WATCH_PATH_KEY, watchPath);
}

// A database path names the file itself when it ends ".db" or ".sqlite";
// anything else is a folder that holds memory.db.
export function toDatabaseFile(path: string): string {
  if (path.endsWith('.db') || path.endsWith('.sqlite')) return path;
  return `${path.replace(/[/\\]+$/, '')}/memory.db`;
}

// The comparison the setup screen uses to tell "a different vault".
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
  return norm(a) === norm(b);
}
