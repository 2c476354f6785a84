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

export interface FolderListing {
  path: string;
  parent: string | null;
  entries: { name: string; folder: boolean }[];
}

export interface SemanticSearchStatus {
  semantic: boolean;
  model_name: string;
  model_dir: string;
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
  answerPathDialog: (id: string, path: string | null) => call<boolean>('answer_path_dialog', { id, path }),
  listFolder: (path: string | null, extension: string | null = null) =>
    call<FolderListing>('list_folder', { path, extension }),
  // Window shell dialogs: a GTK chooser in the window, the page's own picker
  // without one. Each answers a path, or null when cancelled.
  browseFolder: (title: string | null = null) => call<string | null>('browse_folder', { title }),
  browseBackupSaveLocation: () => call<string | null>('browse_backup_save_location'),
  browseBackupFile: () => call<string | null>('browse_backup_file'),
  getSemanticSearchStatus: () => call<SemanticSearchStatus>('get_semantic_search_status'),
  openExternalUrl: (url: string) => call<null>('open_external_url', { url }),
};
