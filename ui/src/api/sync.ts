// Device sync: switching it on, pairing, paired devices and a sync on demand.
import { call } from './client';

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
  getDeviceSyncRoot: () => call<string | null>('get_device_sync_root'),
  setDeviceSyncRoot: (rootId: string) => call<null>('set_device_sync_root', { rootId }),
  getDeviceSyncStatus: () => call<DeviceSyncStatus>('get_device_sync_status'),
  enableDeviceSync: () => call<null>('enable_device_sync'),
  disableDeviceSync: () => call<null>('disable_device_sync'),
  resumeDeviceSyncIfEnabled: () => call<boolean>('resume_device_sync_if_enabled'),
  startDevicePairing: () => call<DevicePairing>('start_device_pairing'),
  pairDevice: (code: string, label: string | null = null) => call<{ device_id: string }>('pair_device', { code, label }),
  getPairedDevices: () => call<PairedDevice[]>('list_paired_devices'),
  unpairDevice: (deviceId: string) => call<null>('unpair_device', { deviceId }),
  syncWithPairedDevice: (deviceId: string) => call<SyncSummary>('sync_with_paired_device', { deviceId }),
};
