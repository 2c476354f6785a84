// The connector's health probe and the start/stop actions built on it.
import { api } from '../api';
import { savePort, type KeyValueStore } from './storage';
import type { Store } from './store';

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export async function probeConnectorHealth(port: number, fetchImpl: FetchLike = fetch): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 2000);
  try {
    const response = await fetchImpl(`http://127.0.0.1:${port}/health`, { signal: abort.signal });
    if (!response.ok) return false;
    const body = (await response.json()) as { status?: unknown; service?: unknown };
    return body.status === 'healthy' || (typeof body.service === 'string' && body.service.includes('Velmorant'));
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

export async function ensureConnector(port: number, persist = true): Promise<void> {
  if (await probeConnectorHealth(port)) return;
  await api.setMcpPort(port, persist);
  await api.startMcpServer(persist);
}

export async function waitForConnector(port: number, probe = probeConnectorHealth): Promise<boolean> {
  for (let i = 0; i < 15; i += 1) {
    if (await probe(port)) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

// Keeps a new connector port; restarts a running connector on it. True when it
// was running (and restarted).
export async function changeConnectorPort(
  store: Store,
  storage: KeyValueStore,
  port: number,
  wait: (port: number) => Promise<boolean> = waitForConnector,
): Promise<boolean> {
  savePort(storage, port);
  store.set({ mcpPort: port });
  await api.setMcpPort(port, true);
  if (store.get().mcpServerStatus !== 'running') return false;
  await api.restartMcpServer();
  await wait(port);
  return true;
}
