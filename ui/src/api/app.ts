// Setup, the database as a whole, and the window-shell services.
import { call } from './client';

export interface LastKnownConfig {
  db_path: string;
  watch_path: string;
  mcp_port?: number | null;
  mcp_enabled: boolean | null;
  mcp_lan_access: boolean | null;
  db_exists: boolean;
}

export interface DebugSeedConfig {
  db_path: string;
  watch_path: string;
  mcp_port: number;
}

export const appApi = {
  initDatabase: (dbPath: string) => call<string>('init_database', { dbPath }),
  clearDatabase: () => call<string>('clear_database'),
  backupDatabase: (destPath: string, passphrase: string) => call<string>('backup_database', { destPath, passphrase }),
  restoreDatabase: (sourcePath: string, passphrase: string) =>
    call<string>('restore_database', { sourcePath, passphrase }),
  getLastKnownConfig: () => call<LastKnownConfig | null>('get_last_known_config'),
  getDebugSeedConfig: () => call<DebugSeedConfig | null>('get_debug_seed_config'),
  answerConfirmDialog: (id: string, confirmed: boolean) => call<boolean>('answer_confirm_dialog', { id, confirmed }),
  openExternalUrl: (url: string) => call<null>('open_external_url', { url }),
};
