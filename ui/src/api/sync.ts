// Device sync: switching it on, pairing, paired devices and a sync on demand.
import { invokeCommand } from './client';

export interface DeviceSyncStatus {
  enabled: boolean;
  own_device_id: string | null;
}

export interface DevicePairing {
  pairing_code: string;
  expires_in_secs: number;
}

export interface PairedDevice {
  device_id: string;
  label: string | null;
  paired_at: string;
  last_seen_at: string | null;
  last_synced_at: string | null;
  revoked_at: string | null;
}

// What one sync with a peer changed; its counts are read by the settings page.
export type SyncSummary = Record<string, unknown>;

export const syncApi = {
  getDeviceSyncRoot: () => invokeCommand<string | null>('get_device_sync_root'),
  setDeviceSyncRoot: (rootId: string) => invokeCommand<null>('set_device_sync_root', { rootId }),
  getDeviceSyncStatus: () => invokeCommand<DeviceSyncStatus>('get_device_sync_status'),
  enableDeviceSync: () => invokeCommand<null>('enable_device_sync'),
  disableDeviceSync: () => invokeCommand<null>('disable_device_sync'),
  resumeDeviceSyncIfEnabled: () => invokeCommand<boolean>('resume_device_sync_if_enabled'),
  startDevicePairing: () => invokeCommand<DevicePairing>('start_device_pairing'),
  pairDevice: (code: string, label: string | null = null) => invokeCommand<{ device_id: string }>('pair_device', { code, label }),
  getPairedDevices: () => invokeCommand<PairedDevice[]>('list_paired_devices'),
  unpairDevice: (deviceId: string) => invokeCommand<null>('unpair_device', { deviceId }),
  syncWithPairedDevice: (deviceId: string) => invokeCommand<SyncSummary>('sync_with_paired_device', { deviceId }),
};
