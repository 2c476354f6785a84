// Settings: the connector's port, files and watched folders, start at login,
// updates, backup and restore of the database, and multi-device sync.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { api } from '../api';
import { errorText } from '../ipc';
import { completeSetup } from '../shell/boot';
import { changeConnectorPort } from '../shell/connector';
import { useEscape } from '../shell/escape';
import { store, useAppState } from '../shell/store';
import { FilesCard, StartAtLoginCard, UpdatesCard } from './settings/cards';
import { DeviceSyncCard } from './settings/DeviceSyncCard';

export const MIN_PASSPHRASE = 8;

// The port field's text read from its leading digits; null unless 1024-65535.
export function readPort(text: string): number | null {
  const digits = /^\s*(\d+)/.exec(text);
  if (!digits) return null;
  const port = Number(digits[1]);
  return Number.isInteger(port) && port >= 1024 && port <= 65535 ? port : null;
}

// Why the passphrase modal cannot go on yet, or null.
// The store's own texts begin "restore failed: "; the toast says it once.
export function backupFailure(kind: 'backup' | 'restore', error: string): string {
  const word = kind === 'backup' ? 'Backup' : 'Restore';
  return `${word} failed: ${error.replace(new RegExp(`^${kind} failed(: )?`, 'i'), '') || 'unknown error'}`;
}

export function passphraseProblem(kind: 'backup' | 'restore', passphrase: string, confirmation: string): string | null {
  if (passphrase.length < MIN_PASSPHRASE) return `Passphrase must be at least ${MIN_PASSPHRASE} characters.`;
  if (kind === 'backup' && confirmation !== passphrase) return 'Passphrases do not match.';
  return null;
}

function PortCard() {
  const port = useAppState((s) => s.mcpPort);
  const [text, setText] = useState(String(port));
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const next = readPort(text);
    if (next === null) {
      store.showToast('Port must be a number between 1024 and 65535.', 'error');
      return;
    }
    setSaving(true);
    try {
      const restarted = await changeConnectorPort(store, window.localStorage, next);
      store.showToast(
        restarted
          ? `Connector restarted on port ${next}. Point your AI tools at the new port.`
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
      <p className="muted">
        Change this if port {port} conflicts with another app. A running connector moves to the new port at once;
        a stopped one uses it when it next starts.
      </p>
      <input
        type="number"
        min={1024}
        max={65535}
        data-testid="settings-port"
        value={text}
        onChange={(e) => setText(e.target.value)}
      />{' '}
      <button className="primary" disabled={saving || text === String(port)} onClick={() => void save()}>
        {saving ? 'Saving…' : 'Save'}
      </button>
    </div>
  );
}

type BackupDialog = { kind: 'backup'; path: string } | { kind: 'restore'; path: string };

function BackupCard() {
  const client = useQueryClient();
  const [dialog, setDialog] = useState<BackupDialog | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [working, setWorking] = useState(false);
  const close = () => {
    setDialog(null);
    setPassphrase('');
    setConfirmation('');
  };
  useEscape(close, dialog !== null && !working);
  const backUp = async () => {
    try {
      const path = await api.browseBackupSaveLocation();
      if (path) setDialog({ kind: 'backup', path });
    } catch (e) {
      store.showToast(`Backup failed: ${(e as Error).message}`, 'error');
    }
  };
  const restore = async () => {
    const yes = await store.ask(
      'Restore database?',
      "This replaces everything currently in Velmorant's database — search index, knowledge graph, tasks — with the contents of the backup file. Your current database is saved aside automatically first, so this can be undone, but nothing added since the backup was made will carry over.",
      'Choose backup file…',
      'Cancel',
    );
    if (!yes) return;
    try {
      const path = await api.browseBackupFile();
      if (path) setDialog({ kind: 'restore', path });
    } catch (e) {
      store.showToast(`Restore failed: ${(e as Error).message}`, 'error');
    }
  };
  const run = async () => {
    if (!dialog) return;
    const problem = passphraseProblem(dialog.kind, passphrase, confirmation);
    if (problem) {
      store.showToast(problem, 'error');
      return;
    }
    setWorking(true);
    try {
      if (dialog.kind === 'backup') {
        await api.backupDatabase(dialog.path, passphrase);
        close();
        store.showToast(
          `Backup saved to “${dialog.path}”. Store the passphrase somewhere safe — it can't be recovered.`,
          'success',
        );
      } else {
        const setAside = await api.restoreDatabase(dialog.path, passphrase);
        close();
        store.showToast(
          `Database restored. Your previous database was saved to “${setAside}”. A watched folder now marked "Missing" can be reconnected through "Change File Paths"; nothing was deleted.`,
          'success',
          10_000,
        );
        const { dbPath, watchPath } = store.get();
        await completeSetup({ store, storage: window.localStorage }, dbPath, watchPath);
        void client.invalidateQueries();
      }
    } catch (e) {
      store.showToast(backupFailure(dialog.kind, errorText(e)), 'error');
    } finally {
      setWorking(false);
    }
  };
  return (
    <div className="card">
      <h3>Backup &amp; restore</h3>
      <p className="muted">
        A backup holds the database only — knowledge graph, tasks and search index — not the documents of your watched
        folders. &quot;Back up now&quot; may point at a folder that Nextcloud, Dropbox, Syncthing or similar already
        syncs: Velmorant writes a normal passphrase-protected file there and leaves the transfer to the sync tool.
      </p>
      <button data-testid="backup-now" onClick={() => void backUp()}>
        Back up now
      </button>{' '}
      <button data-testid="restore-from-file" onClick={() => void restore()}>
        Restore from file
      </button>
      {dialog && (
        <div className="modal-backdrop">
          <div className="modal small" role="dialog">
            {dialog.kind === 'backup' ? (
              <>
                <h3>Set a backup passphrase</h3>
                <p className="muted">
                  This passphrase protects the backup file — anyone who has both the file and the passphrase can read
                  your vault. Velmorant doesn&apos;t store it anywhere; if you lose it, the backup can&apos;t be
                  recovered.
                </p>
              </>
            ) : (
              <>
                <h3>Enter backup passphrase</h3>
                <p className="muted">Enter the passphrase this backup file was created with.</p>
              </>
            )}
            <label className="stacked">
              Passphrase
              <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
            </label>
            {dialog.kind === 'backup' && (
              <label className="stacked">
                Confirm passphrase
                <input type="password" value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
              </label>
            )}
            <div className="modal-actions">
              <button className="primary" disabled={working} onClick={() => void run()}>
                {working ? 'Working…' : dialog.kind === 'backup' ? 'Back up' : 'Restore'}
              </button>
              <button disabled={working} onClick={close}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

export function SettingsPage() {
  return (
    <section>
      <div className="page-head">
        <div>
          <h2>Settings</h2>
          <p className="muted">App-level configuration — for agent connections and access, see Agents.</p>
        </div>
      </div>
      <PortCard />
      <FilesCard />
      <StartAtLoginCard />
      <UpdatesCard />
      <BackupCard />
      <DeviceSyncCard />
    </section>
  );
}
