// Start-up: the saved paths or the remembered vault, then the services in
// order (database, watcher, connector, background maintenance).
import { api } from '../api';
import { ensureConnector, waitForConnector } from './connector';
import { DB_PATH_KEY, loadPaths, loadPort, savePaths, savePort, toDatabaseFile, WATCH_PATH_KEY, type KeyValueStore } from './storage';
import type { Store } from './store';
import { checkForUpdates } from './updates';

export interface BootDeps {
  store: Store;
  storage: KeyValueStore;
  delay?: (ms: number) => Promise<void>;
}

let booting = false;

async function isRetired(store: Store): Promise<boolean> {
  await refreshRetirement(store);
  return Boolean(store.get().retirement?.retired);
}

export async function refreshRetirement(store: Store): Promise<void> {
  try {
    store.set({ retirement: await api.getRetirementStatus() });
  } catch {
    // the last known status stays
  }
}

export async function bootServices(deps: BootDeps, database: string, filesFolder: string, save: boolean) {
  if (booting) return;
  booting = true;
  const { store, storage } = deps;
  const delay = deps.delay ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  try {
    store.set({ loadingStep: 'Initializing database...' });
    try {
      await api.initDatabase(toDatabaseFile(database));
      store.set({ loadingStep: 'Starting file watcher...' });
      await api.startFileWatcher(filesFolder, save);
    } catch (e) {
      // Without a database or a files folder there is no vault to show: back
      // to the setup screen, the reason in view and the paths to correct.
      console.error(e);
      if (save) {
        storage.setItem(DB_PATH_KEY, '');
        storage.setItem(WATCH_PATH_KEY, '');
      }
      store.set({ isConfigured: false, isLoading: false, setupError: errorText(e) });
      store.showToast('Error initializing system — check the console for details.', 'error');
      return;
    }
    store.set({ setupError: null });
    try {
      const active = await api.getActiveWatchPath();
      if (active !== filesFolder) {
        store.set({ watchPath: active });
        if (save) savePaths(storage, database, active);
      }
    } catch (e) {
      console.warn('Could not read the active files folder:', e);
    }
    store.set({ loadingStep: 'Starting AI tool connector...' });
    const port = store.get().mcpPort;
    let connectorOff = false;
    if (save) {
      try {
        connectorOff = (await api.getLastKnownConfig())?.mcp_enabled === false;
      } catch {
        connectorOff = false;
      }
    }
    if (connectorOff || (await isRetired(store))) {
      store.set({ mcpServerStatus: 'stopped' });
      await api.setMcpPort(port, save).catch(() => undefined);
      await api.serveConnectorOffNotice().catch(() => undefined);
    } else {
      try {
        await ensureConnector(port, save);
        store.set({ mcpServerStatus: 'running' });
      } catch {
        store.showToast('System ready, but the AI tool connector failed to auto-start.', 'error');
      }
    }
    await api.startRecurrenceMaintenance().catch((e) => console.warn('Recurring-task maintenance:', e));
    await api.resumeDeviceSyncIfEnabled().catch((e) => console.warn('Device sync:', e));
    await delay(400);
    store.set({ isLoading: false });
    void announceSearchMode(store);
  } catch (e) {
    console.error(e);
    store.showToast('Error initializing system — check the console for details.', 'error');
    store.set({ isLoading: false });
  }
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

let searchModeAnnounced = false;

// Said once per page load, where it is seen: without the model, search finds
// documents by their words only.
export async function announceSearchMode(store: Store, status = api.getSemanticSearchStatus) {
  if (searchModeAnnounced) return;
  searchModeAnnounced = true;
  try {
    const s = await status();
    if (s.semantic) return;
    const title = 'Semantic search is off until the embedding model is present';
    const detail =
      `Search finds documents by the words they contain for now. To turn semantic search on, place config.json, ` +
      `tokenizer.json and model.safetensors of sentence-transformers/${s.model_name} (from huggingface.co) in ` +
      `${s.model_dir}, then restart Velmorant.`;
    store.set({ searchModeNotice: `${title}. ${detail}` });
    store.pushNotification({ group: 'system', title, detail, timestamp: new Date().toISOString() });
  } catch (e) {
    console.warn('Could not read the search mode:', e);
  }
}

export async function completeSetup(deps: BootDeps, database: string, filesFolder: string) {
  savePaths(deps.storage, database, filesFolder);
  deps.store.set({ dbPath: database, watchPath: filesFolder, isConfigured: true, isLoading: true });
  booting = false;
  await bootServices(deps, database, filesFolder, true);
}

export async function start(deps: BootDeps) {
  const { store, storage } = deps;
  store.set({ mcpPort: loadPort(storage) });
  void refreshRetirement(store);
  setInterval(() => void refreshRetirement(store), 3_600_000);
  void checkForUpdates(store);
  setInterval(() => void checkForUpdates(store), 21_600_000);
  try {
    const seed = await api.getDebugSeedConfig();
    if (seed) {
      store.set({ dbPath: seed.db_path, watchPath: seed.watch_path, mcpPort: seed.mcp_port, isConfigured: true });
      await bootServices(deps, seed.db_path, seed.watch_path, false);
      return;
    }
  } catch {
    // no seed: go on with the saved paths
  }
  const saved = loadPaths(storage);
  if (saved) {
    store.set({ ...saved, isConfigured: true });
    await bootServices(deps, saved.dbPath, saved.watchPath, true);
    return;
  }
  try {
    const last = await api.getLastKnownConfig();
    if (last && last.db_exists) {
      if (typeof last.mcp_port === 'number') {
        savePort(storage, last.mcp_port);
        store.set({ mcpPort: last.mcp_port });
      }
      await completeSetup(deps, last.db_path, last.watch_path);
      const text = `Reopened your existing vault (${last.db_path}).`;
      store.showToast(text, 'info', 8000);
      store.pushNotification({ group: 'system', title: text, timestamp: new Date().toISOString() });
      return;
    }
  } catch (e) {
    console.warn('Could not check for an existing vault; showing first-run setup:', e);
  }
  store.set({ isLoading: false });
}

export async function startConnector(store: Store) {
  await ensureConnector(store.get().mcpPort);
  if (!(await waitForConnector(store.get().mcpPort))) throw new Error('The connector did not start answering.');
  store.set({ mcpServerStatus: 'running' });
}

export async function stopConnector(store: Store) {
  await api.stopMcpServer(true);
  store.set({ mcpServerStatus: 'stopped' });
}
