// Settings: the connector port, files and watched folders, start at login,
// updates, and backup and restore of the database.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { api, type WatchRoot } from '../../api';
import { errorText, invoke } from '../../ipc';
import { changeConnectorPort, completeSetup } from '../../shell/boot';
import { keys } from '../../shell/cache';
import { Modal } from '../../shell/Modal';
import { store, useAppState } from '../../shell/store';
import { checkForUpdates, openUpdateDownload } from '../../shell/updates';
import { overlapWarning, parsePort, passphraseProblem, rootName, syncRootId } from './settings';

const deps = () => ({ store, storage: window.localStorage });

export function SettingsPage() {
  const [pathsOpen, setPathsOpen] = useState(false);
  return (
    <section className="settings-page">
      <h2>Settings</h2>
      <p className="muted">App-level configuration — for agent connections and access, see Agents.</p>
      <PortCard />
      <FilesCard onChangePaths={() => setPathsOpen(true)} />
      <StartAtLoginCard />
      <UpdatesCard />
      <BackupCard />
      {pathsOpen && <ChangePathsModal onClose={() => setPathsOpen(false)} />}
    </section>
  );
}

function PortCard() {
  const current = useAppState((s) => s.mcpPort);
  const [text, setText] = useState(String(current));
  const [saving, setSaving] = useState(false);
  useEffect(() => setText(String(current)), [current]);
  const save = async () => {
    const parsed = parsePort(text);
    if ('error' in parsed) return store.showToast(parsed.error, 'error');
    setSaving(true);
    try {
      const running = await changeConnectorPort(deps(), parsed.port);
      store.showToast(
        running
          ? `Connector restarted on port ${parsed.port}. Point your AI tools at the new port.`
          : 'Port saved. It will be used the next time the connector starts.',
        'success',
      );
    } catch {
      store.showToast('Failed to save port.', 'error');
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="card">
      <h3>Connection port</h3>
      <p>Change this if port {current} conflicts with another app. Takes effect the next time Velmorant starts.</p>
      <input
        type="number"
        min={1024}
        max={65535}
        data-testid="settings-port"
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <button className="primary" disabled={saving || text === String(current)} onClick={() => void save()}>
        {saving ? 'Saving…' : 'Save'}
      </button>
    </div>
  );
}

function FilesCard({ onChangePaths }: { onChangePaths: () => void }) {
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
        <button onClick={onChangePaths}>Change File Paths</button>
        <button className="danger" onClick={() => void clear()}>
          Clear Database
        </button>
      </div>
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
  const syncRoot = useQuery({ queryKey: [...keys.watchRoots, 'sync'], queryFn: api.getDeviceSyncRoot });
  const [newPath, setNewPath] = useState('');
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(false);
  const list: WatchRoot[] = roots.data ?? [];
  const syncing = syncRootId(list, syncRoot.data);
  const refresh = () => void client.invalidateQueries({ queryKey: keys.watchRoots });

  const add = async () => {
    const path = newPath.trim();
    if (!path) return;
    const warning = overlapWarning(path, list);
    if (warning && !(await store.ask('Overlapping watch folder', `${warning} Add it anyway?`, 'Add anyway', 'Cancel')))
      return;
    setAdding(true);
    try {
      await api.addWatchRoot(path);
      store.showToast(`Now watching "${path}".`, 'success');
      setNewPath('');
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
      <div className="row">
        <input placeholder="Folder to watch" value={newPath} onChange={(e) => setNewPath(e.target.value)} />
        <button disabled={adding || newPath.trim() === ''} onClick={() => void add()}>
          {adding ? 'Adding…' : '+ Add directory'}
        </button>
      </div>
    </div>
  );
}

function StartAtLoginCard() {
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(true);
  const [readError, setReadError] = useState<string | null>(null);
  useEffect(() => {
    invoke<boolean>('plugin:autostart|is_enabled')
      .then((on) => setEnabled(Boolean(on)))
      .catch((e) => setReadError(errorText(e)))
      .finally(() => setBusy(false));
  }, []);
  const change = async (on: boolean) => {
    const before = enabled;
    setEnabled(on);
    setBusy(true);
    try {
      await invoke(on ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
      store.showToast(on ? 'Velmorant will start at login.' : 'Velmorant will no longer start at login.', 'success');
    } catch {
      setEnabled(before);
      store.showToast('Failed to update startup setting.', 'error');
    } finally {
      setBusy(false);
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

function UpdatesCard() {
  const update = useAppState((s) => s.update);
  const result = useAppState((s) => s.updateResult);
  const retirement = useAppState((s) => s.retirement);
  let status = '';
  if (update.state === 'failed')
    status = `Couldn't check for updates: ${update.reason}. You can try again, or look for the latest version on the project's download page.`;
  else if (update.state === 'done' && result?.available)
    status = `Version ${result.latest_version} is available. You have ${result.current_version}.`;
  else if (update.state === 'done')
    status = `You're up to date (v${result?.current_version ?? ''}). Last checked ${new Date(update.checkedAt).toLocaleString()}.`;
  else if (update.state === 'checking') status = 'Checking…';
  return (
    <div className="card">
      <h3>Updates</h3>
      <p>
        Velmorant checks the project's download server for a newer version when it starts and every six hours. The
        request carries only this app's version and your operating system, never anything from your vault, and
        nothing is ever installed without you.
      </p>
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
        <button disabled={update.state === 'checking'} onClick={() => void checkForUpdates(store)}>
          {update.state === 'checking' ? 'Checking…' : 'Check for updates'}
        </button>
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

type BackupDialog = { kind: 'backup'; path: string } | { kind: 'restore'; path: string };

function BackupCard() {
  const [path, setPath] = useState('');
  const [dialog, setDialog] = useState<BackupDialog | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [busy, setBusy] = useState(false);
  const close = () => {
    setDialog(null);
    setPassphrase('');
    setConfirmation('');
  };
  const startRestore = async () => {
    const yes = await store.ask(
      'Restore database?',
      "This replaces everything currently in Velmorant's database — search index, knowledge graph, tasks — with the contents of the backup file. Your current database is saved aside automatically first, so this can be undone, but nothing added since the backup was made will carry over.",
      'Choose backup file…',
      'Cancel',
    );
    if (yes && path.trim()) setDialog({ kind: 'restore', path: path.trim() });
  };
  const run = async () => {
    if (!dialog) return;
    const problem = passphraseProblem(dialog.kind, passphrase, confirmation);
    if (problem) return store.showToast(problem, 'error');
    setBusy(true);
    try {
      if (dialog.kind === 'backup') {
        await api.backupDatabase(dialog.path, passphrase);
        close();
        store.showToast(
          `Backup saved to "${dialog.path}". Store the passphrase somewhere safe — it can't be recovered.`,
          'success',
        );
      } else {
        const previous = await api.restoreDatabase(dialog.path, passphrase);
        close();
        store.showToast(
          `Database restored. Your previous database was saved to "${previous}". A watched folder now marked "Missing" can be reconnected through "Change File Paths"; nothing was deleted.`,
          'success',
          8000,
        );
        const { dbPath, watchPath } = store.get();
        await completeSetup(deps(), dbPath, watchPath);
      }
    } catch (e) {
      store.showToast(`${dialog.kind === 'backup' ? 'Backup' : 'Restore'} failed: ${errorText(e)}`, 'error');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="card">
      <h3>Backup &amp; restore</h3>
      <p>
        Only the database is backed up (knowledge graph, tasks, search index), not the documents of your watched
        folders. "Back up now" may point at a folder already synced by OneDrive, Google Rozor, Syncthing or similar:
        Velmorant writes a normal passphrase-protected file there and leaves the transfer to the sync tool.
      </p>
      <input placeholder="Backup file path" value={path} onChange={(e) => setPath(e.target.value)} />
      <div className="row">
        <button disabled={!path.trim()} onClick={() => setDialog({ kind: 'backup', path: path.trim() })}>
          Back up now
        </button>
        <button disabled={!path.trim()} onClick={() => void startRestore()}>
          Restore from file
        </button>
      </div>
      {dialog && (
        <Modal
          title={dialog.kind === 'backup' ? 'Set a backup passphrase' : 'Enter backup passphrase'}
          busy={busy}
          small
          onClose={close}
        >
          <p>
            {dialog.kind === 'backup'
              ? "This passphrase protects the backup file — anyone who has both the file and the passphrase can read your vault. Velmorant doesn't store it anywhere; if you lose it, the backup can't be recovered."
              : 'Enter the passphrase this backup file was created with.'}
          </p>
          <label>
            Passphrase
            <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
          </label>
          {dialog.kind === 'backup' && (
            <label>
              Confirm passphrase
              <input type="password" value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
            </label>
          )}
          <button className="primary" disabled={busy} onClick={() => void run()}>
            {busy ? 'Working…' : dialog.kind === 'backup' ? 'Back up' : 'Restore'}
          </button>
        </Modal>
      )}
    </div>
  );
}
