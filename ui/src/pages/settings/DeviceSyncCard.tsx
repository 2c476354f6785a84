// The Multi-Device Sync card: switching device sync on and off, this device's
// id, the folder that syncs, pairing in both directions, the paired devices
// and a sync with one of them on demand.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { api, type PairedDevice, type SyncSummary, type WatchRoot } from '../../api';
import { errorText } from '../../ipc';
import { keys } from '../../shell/cache';
import { store, useAppState } from '../../shell/store';
import { resultLines, shortDeviceId, syncToast, unsyncedFoldersWarning } from './device_sync';
import { syncRootId } from './settings';

const DEVICE_LIST_PERIOD_MS = 15_000;

const deviceName = (d: PairedDevice) => d.label || shortDeviceId(d.device_id);
const folderName = (r: WatchRoot) => r.label || r.root_id.split(/[\\/]/).filter(Boolean).pop() || r.root_id;

function SyncFolder() {
  const roots = useQuery({ queryKey: keys.watchRoots, queryFn: api.listWatchRoots });
  const syncRoot = useQuery({ queryKey: keys.syncRoot, queryFn: api.getDeviceSyncRoot });
  const list = roots.data ?? [];
  const syncing = syncRootId(list, syncRoot.data);
  const others = list.filter((r) => r.root_id !== syncing);
  const warning = unsyncedFoldersWarning(others.length);
  return (
    <div>
      <p>
        Folder that syncs: <code data-testid="device-sync-root">{syncing ?? '…'}</code>
      </p>
      {warning && (
        <div className="warning">
          <p>
            <strong>{warning}</strong>
          </p>
          <p>
            Only one folder syncs. Files in the folders below are still indexed on this device, but they never appear
            on a paired device. To sync a file, put it in the folder above, or choose a different sync folder under
            Watched directories.
          </p>
          <ul>
            {others.map((r) => (
              <li key={r.root_id}>
                {folderName(r)} ({r.root_id})
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function DeviceSyncCard() {
  const client = useQueryClient();
  const retired = useAppState((s) => s.retirement?.retired ?? false);
  const status = useQuery({ queryKey: keys.deviceSyncStatus, queryFn: api.getDeviceSyncStatus });
  const enabled = status.data?.enabled ?? false;
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const seen = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', seen);
    return () => document.removeEventListener('visibilitychange', seen);
  }, []);
  const devices = useQuery({
    queryKey: keys.pairedDevices,
    queryFn: api.getPairedDevices,
    enabled,
    refetchInterval: enabled && visible ? DEVICE_LIST_PERIOD_MS : false,
  });
  const [switching, setSwitching] = useState(false);
  const [code, setCode] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [pairCode, setPairCode] = useState('');
  const [label, setLabel] = useState('');
  const [pairing, setPairing] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [syncingWith, setSyncingWith] = useState<Set<string>>(new Set());
  const [results, setResults] = useState<Record<string, SyncSummary>>({});
  const refreshDevices = () => void client.invalidateQueries({ queryKey: keys.pairedDevices });

  const change = async (on: boolean) => {
    setSwitching(true);
    try {
      if (on) {
        await api.enableDeviceSync();
        store.showToast('Multi-device sync enabled.', 'success');
      } else {
        await api.disableDeviceSync();
        setCode(null);
        store.showToast('Multi-device sync disabled.', 'success');
      }
    } catch (e) {
      store.showToast(`Failed to ${on ? 'enable' : 'disable'} multi-device sync: ${errorText(e)}`, 'error');
    } finally {
      setSwitching(false);
      void client.invalidateQueries({ queryKey: keys.deviceSyncStatus });
    }
  };

  const addDevice = async () => {
    setStarting(true);
    try {
      setCode((await api.startDevicePairing()).pairing_code);
    } catch (e) {
      store.showToast(`Failed to start pairing: ${errorText(e)}`, 'error');
    } finally {
      setStarting(false);
    }
  };

  const copyCode = () => {
    if (!code) return;
    navigator.clipboard.writeText(code).then(
      () => store.showToast('Pairing code copied.', 'success'),
      (e) => store.showToast(`Copy failed: ${errorText(e)}`, 'error'),
    );
  };

  const pair = async (e: React.FormEvent) => {
    e.preventDefault();
    const trimmed = pairCode.trim();
    if (!trimmed) return store.showToast('Paste the pairing code from the other device first.', 'error');
    setPairing(true);
    try {
      await api.pairDevice(trimmed, label.trim() || null);
      setPairCode('');
      setLabel('');
      store.showToast('Device paired.', 'success');
      refreshDevices();
    } catch (err) {
      store.showToast(`Failed to pair: ${errorText(err)}`, 'error');
    } finally {
      setPairing(false);
    }
  };

  const remove = async (device: PairedDevice) => {
    const yes = await store.ask(
      'Remove device?',
      `Remove "${deviceName(device)}"? It will need to be paired again to sync with this device.`,
      'Remove',
      'Cancel',
    );
    if (!yes) return;
    setRemoving(true);
    try {
      await api.unpairDevice(device.device_id);
      store.showToast('Device removed.', 'success');
      refreshDevices();
    } catch (e) {
      store.showToast(`Failed to remove device: ${errorText(e)}`, 'error');
    } finally {
      setRemoving(false);
    }
  };

  const syncNow = async (device: PairedDevice) => {
    const id = device.device_id;
    setSyncingWith((s) => new Set(s).add(id));
    try {
      const result = await api.syncWithPairedDevice(id);
      setResults((r) => ({ ...r, [id]: result }));
      const toast = syncToast(deviceName(device), result);
      store.showToast(toast.message, toast.kind, toast.ms);
    } catch (e) {
      store.showToast(`Failed to sync with ${deviceName(device)}: ${errorText(e)}`, 'error');
    } finally {
      setSyncingWith((s) => {
        const next = new Set(s);
        next.delete(id);
        return next;
      });
      refreshDevices();
    }
  };

  const shown = (devices.data ?? []).filter((d) => !d.revoked_at);
  return (
    <div className="card" data-testid="device-sync-card">
      <h3>Multi-Device Sync (experimental)</h3>
      <p>
        Pair your other computers to keep documents, tasks and outcomes in line across them. Once paired, sync runs
        automatically in the background and stays enabled across restarts; &quot;Sync now&quot; only runs it at once
        instead of waiting for the next automatic pass.
      </p>
      <label>
        <input
          type="checkbox"
          checked={enabled}
          disabled={status.isLoading || switching || (retired && !enabled)}
          onChange={(e) => void change(e.target.checked)}
        />
        Enable multi-device sync
      </label>
      {retired && (
        <p className="warning">
          This version has been retired, so device sync is turned off. Update Velmorant Rozor to use it again.
        </p>
      )}
      {status.data?.own_device_id && (
        <p>
          This device&apos;s id: <code title={status.data.own_device_id}>{shortDeviceId(status.data.own_device_id)}</code>
        </p>
      )}
      {enabled && (
        <>
          <SyncFolder />
          <button disabled={starting} onClick={() => void addDevice()}>
            + Add a device
          </button>
          {code && (
            <div className="pairing-code">
              <p>
                Copy this whole code and paste it into the other device&apos;s &quot;Pair with a code&quot; field below.
                Valid for 5 minutes.
              </p>
              <code data-testid="device-sync-code">{code}</code>
              <div className="row">
                <button onClick={copyCode}>Copy</button>
                <button onClick={() => setCode(null)}>Dismiss</button>
              </div>
            </div>
          )}
          <form onSubmit={(e) => void pair(e)}>
            <label className="stacked">
              Pair with a code
              <input
                value={pairCode}
                placeholder="Paste the code shown on the other device"
                onChange={(e) => setPairCode(e.target.value)}
              />
            </label>
            <label className="stacked">
              Label (optional)
              <input value={label} placeholder="e.g. work laptop" onChange={(e) => setLabel(e.target.value)} />
            </label>
            <button type="submit" disabled={pairing}>
              Pair
            </button>
          </form>
          {shown.length === 0 ? (
            <p className="muted">No devices paired yet.</p>
          ) : (
            <table>
              <thead>
                <tr>
                  <th>Device</th>
                  <th>Label</th>
                  <th>Paired</th>
                  <th>Last seen</th>
                  <th>Last synced</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {shown.map((d) => (
                  <tr key={d.device_id}>
                    <td title={d.device_id}>{shortDeviceId(d.device_id)}</td>
                    <td>{d.label ?? '—'}</td>
                    <td>{d.paired_at}</td>
                    <td>{d.last_seen_at ?? 'never'}</td>
                    <td>
                      {d.last_synced_at ?? 'never'}
                      {results[d.device_id] &&
                        resultLines(results[d.device_id]).map((line) => (
                          <div
                            key={line.text}
                            className={line.error ? 'error' : line.highlight ? 'warning' : undefined}
                            title={line.title}
                          >
                            {line.text}
                          </div>
                        ))}
                    </td>
                    <td>
                      <button disabled={syncingWith.has(d.device_id)} onClick={() => void syncNow(d)}>
                        {syncingWith.has(d.device_id) ? 'Syncing…' : 'Sync now'}
                      </button>{' '}
                      <button disabled={removing} onClick={() => void remove(d)}>
                        Remove
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </div>
  );
}
