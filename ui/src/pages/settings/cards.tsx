// The Settings cards for files and watched folders, start at login and
// updates.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, type WatchRoot } from '../../api';
import { errorText } from '../../ipc';
import { completeSetup } from '../../shell/boot';
import { keys } from '../../shell/cache';
import { loadPaths, savePaths } from '../../shell/storage';
import { Modal } from '../../shell/Modal';
import { store, useAppState } from '../../shell/store';
import { checkForUpdates, openUpdateDownload, updatesCardTexts } from '../../shell/updates';
import { overlapWarning, rootName, syncRootId } from './settings';

const deps = () => ({ store, storage: window.localStorage });

export function FilesCard() {
  const [pathsOpen, setPathsOpen] = useState(false);
  const rescan = async () => {
    try {
      await api.rescanVault();
      store.showToast('Rescanning your files.', 'info');
    } catch {
      store.showToast('Failed to start rescanning your files.', 'error');
    }
  };
  const clear = async () => {
    const yes = await store.ask(
      'Clear database?',
      'This clears indexed documents, graph links, timeline events, facts, job postings, and cached file data. Tasks and outcomes are preserved, including their graph entities and outcome links; the user profile is reset. If device sync is enabled, tombstones tell paired devices to remove the cleared facts and job postings. Velmorant will automatically re-scan your files folder afterward.',
      'Clear database',
      'Cancel',
    );
    if (!yes) return;
    try {
      await api.clearDatabase();
      store.showToast('Database cleared — rescanning your files.', 'success');
    } catch (e) {
      store.showToast(`Failed to clear database: ${errorText(e)}`, 'error');
    }
  };
  return (
    <div className="card">
      <h3>Files &amp; data</h3>
      <p>
        Re-index your files folder, change which folder(s) Velmorant watches, or clear indexed data and start over.
        Tasks and outcomes are preserved.
      </p>
      <div className="row">
        <button onClick={() => void rescan()}>Rescan Files</button>
        <button onClick={() => setPathsOpen(true)}>Change File Paths</button>
        <button className="danger" onClick={() => void clear()}>
          Clear Database
        </button>
      </div>
      {pathsOpen && <ChangePathsModal onClose={() => setPathsOpen(false)} />}
    </div>
  );
}

function ChangePathsModal({ onClose }: { onClose: () => void }) {
  const dbPath = useAppState((s) => s.dbPath);
  const watchPath = useAppState((s) => s.watchPath);
  const [folder, setFolder] = useState(dbPath);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await completeSetup(deps(), folder.trim(), watchPath);
      store.showToast('Database location updated — restarting indexing.', 'success');
      onClose();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title="Change file paths" busy={busy} onClose={onClose}>
      <label>
        Database folder
        <input value={folder} onChange={(e) => setFolder(e.target.value)} />
      </label>
      <button disabled={busy} onClick={() => void api.browseFolder('Database folder').then((p) => p && setFolder(p))}>
        Browse
      </button>
      <div className="row">
        <button onClick={onClose} disabled={busy}>
          Cancel
        </button>
        <button className="primary" disabled={busy || folder.trim() === ''} onClick={() => void save()}>
          {busy ? 'Restarting engine…' : 'Save & Restart Engine'}
        </button>
      </div>
      <p className="muted">
        Re-points Velmorant at this database and restarts indexing. Nothing is deleted. To add, remove, or review
        watched folders — including the primary one — use the list below.
      </p>
      <WatchedDirectories />
    </Modal>
  );
}

function WatchedDirectories() {
  const client = useQueryClient();
  const roots = useQuery({ queryKey: keys.watchRoots, queryFn: api.listWatchRoots });
  const syncRoot = useQuery({ queryKey: keys.syncRoot, queryFn: api.getDeviceSyncRoot });
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(false);
  const list: WatchRoot[] = roots.data ?? [];
  const syncing = syncRootId(list, syncRoot.data);
  const refresh = () => void client.invalidateQueries({ queryKey: keys.watchRoots });
  // The program writes in the folder it now names; the page remembers that one.
  const followActiveFolder = async () => {
    try {
      const active = await api.getActiveWatchPath();
      if (active && active !== store.get().watchPath) {
        store.set({ watchPath: active });
        if (loadPaths(window.localStorage)) savePaths(window.localStorage, store.get().dbPath, active);
      }
    } catch (e) {
      console.warn('Could not read the active files folder:', e);
    }
  };

  const add = async () => {
    let path: string | null;
    try {
      path = await api.browseFolder('Add a watched directory');
    } catch (e) {
      return store.showToast(`Failed to add directory: ${errorText(e)}`, 'error');
    }
    if (!path) return;
    const warning = overlapWarning(path, list);
    if (warning && !(await store.ask('Overlapping watch folder', `${warning} Add it anyway?`, 'Add anyway', 'Cancel')))
      return;
    setAdding(true);
    try {
      await api.addWatchRoot(path);
      store.showToast(`Now watching "${path}".`, 'success');
      refresh();
    } catch (e) {
      store.showToast(`Failed to add directory: ${errorText(e)}`, 'error');
    } finally {
      setAdding(false);
    }
  };
  const useForSync = async (root: WatchRoot) => {
    const yes = await store.ask(
      'Change the folder that syncs?',
      `Sync "${rootName(root)}" with your other devices instead? Nothing is deleted on this device or any other: other devices keep their files, this device starts syncing this folder and may download files it lacks from a paired device, and files that differ stay side by side as ".conflict" copies.`,
      'Use for sync',
      'Cancel',
    );
    if (!yes) return;
    try {
      await api.setDeviceSyncRoot(root.root_id);
      store.showToast(`"${rootName(root)}" is now the folder that syncs.`, 'success');
      refresh();
      await followActiveFolder();
    } catch (e) {
      store.showToast(`Could not change the sync folder: ${errorText(e)}`, 'error');
    }
  };
  const remove = async (root: WatchRoot) => {
    const syncNote =
      root.root_id === syncing
        ? ' This is the folder that syncs: whichever remaining directory is oldest becomes the sync folder, and profile.md and the task and outcome notes are recreated there from the database. With a paired device the removal is refused until you choose another sync folder.'
        : '';
    const yes = await store.ask(
      'Remove watched directory?',
      `Stop watching "${rootName(root)}"?${syncNote} No file is deleted; Velmorant stops indexing the folder and removes what it learned from it (search results, graph items).`,
      'Remove',
      'Cancel',
    );
    if (!yes) return;
    setRemoving(true);
    try {
      await api.removeWatchRoot(root.root_id);
      store.showToast(`Stopped watching "${rootName(root)}".`, 'success');
      refresh();
      await followActiveFolder();
    } catch (e) {
      store.showToast(`Failed to remove directory: ${errorText(e)}`, 'error');
    } finally {
      setRemoving(false);
    }
  };

  return (
    <div className="watched-dirs">
      <h4>Watched directories</h4>
      <p className="muted">
        Every directory is indexed into the same library and graph. One of them is the folder that syncs with your
        other devices, where profile.md and the task and outcome notes are written too: the oldest directory, unless
        you choose another with "Use for sync" (changing it deletes nothing). At least one directory must always
        remain.
      </p>
      {list.length === 0 ? (
        <p className="muted">Loading…</p>
      ) : (
        <ul data-testid="watch-roots">
          {list.map((root) => (
            <li key={root.root_id}>
              <strong>{rootName(root)}</strong>
              {root.root_id === syncing && <span className="badge">Syncs</span>}
              {root.missing && <span className="badge danger">Missing</span>}
              <span className="muted"> {root.root_id}</span>
              {root.root_id !== syncing && !root.missing && (
                <button onClick={() => void useForSync(root)}>Use for sync</button>
              )}
              <button
                disabled={removing || list.length <= 1}
                title={list.length <= 1 ? "Can't remove the only watched directory" : undefined}
                onClick={() => void remove(root)}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <button disabled={adding} onClick={() => void add()}>
        {adding ? 'Adding…' : '+ Add directory'}
      </button>
    </div>
  );
}

export function StartAtLoginCard() {
  const client = useQueryClient();
  const read = useQuery({ queryKey: keys.autostart, queryFn: async () => Boolean(await api.autostartIsEnabled()) });
  const [changing, setChanging] = useState(false);
  const enabled = read.data ?? false;
  const busy = read.isPending || changing;
  const readError = read.error ? errorText(read.error) : null;
  const change = async (on: boolean) => {
    const before = enabled;
    client.setQueryData(keys.autostart, on);
    setChanging(true);
    try {
      await (on ? api.autostartEnable() : api.autostartDisable());
      store.showToast(on ? 'Velmorant will start at login.' : 'Velmorant will no longer start at login.', 'success');
    } catch {
      client.setQueryData(keys.autostart, before);
      store.showToast('Failed to update startup setting.', 'error');
    } finally {
      setChanging(false);
    }
  };
  return (
    <div className="card">
      <h3>Start at login</h3>
      <p>
        Launch Velmorant automatically when you log in, minimized to the tray, so the AI tool connector and file
        watcher are already running before any agent connects.
      </p>
      <label>
        <input type="checkbox" checked={enabled} disabled={busy} onChange={(e) => void change(e.target.checked)} />
        Start Velmorant automatically at login
      </label>
      {readError && <p className="error">Could not read startup setting: {readError}</p>}
    </div>
  );
}

export function UpdatesCard() {
  const update = useAppState((s) => s.update);
  const result = useAppState((s) => s.updateResult);
  const retirement = useAppState((s) => s.retirement);
  const { intro, status, canCheck } = updatesCardTexts(update, result);
  return (
    <div className="card">
      <h3>Updates</h3>
      <p data-testid="update-intro">{intro}</p>
      {retirement?.retired ? (
        <p>This version has been retired, so the AI tool connector and device sync are off until you update.</p>
      ) : (
        <p>
          Every version is supported for 12 months. This one is supported until{' '}
          <strong>{retirement?.expires_on ?? '…'}</strong>
          {retirement?.days_left != null && ` (${retirement.days_left} days from now)`}. After that, or sooner if a
          serious security problem is found in it, the AI tool connector and device sync turn off until you update.
          Your files and data are never touched.
        </p>
      )}
      <div className="row">
        {canCheck && (
          <button disabled={update.state === 'checking'} onClick={() => void checkForUpdates(store)}>
            {update.state === 'checking' ? 'Checking…' : 'Check for updates'}
          </button>
        )}
        {result?.available && (
          <button className="primary" onClick={() => openUpdateDownload(result)}>
            Download v{result.latest_version}
          </button>
        )}
      </div>
      {status && <p data-testid="update-status">{status}</p>}
      {update.state === 'done' && result?.available && result.release_notes && <p>{result.release_notes}</p>}
    </div>
  );
}
