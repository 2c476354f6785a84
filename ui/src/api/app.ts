// Setup, the database as a whole, and the window-shell services.
import { invokeCommand } from './client';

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

export interface UpdateCheckResult {
  available?: boolean;
  current_version?: string;
  latest_version?: string;
  severity?: string;
  message?: string | null;
  release_notes?: string | null;
  download_url?: string | null;
  release_url?: string | null;
}

export const appApi = {
  initDatabase: (dbPath: string) => invokeCommand<string>('init_database', { dbPath }),
  clearDatabase: () => invokeCommand<string>('clear_database'),
  backupDatabase: (destPath: string, passphrase: string) => invokeCommand<string>('backup_database', { destPath, passphrase }),
  restoreDatabase: (sourcePath: string, passphrase: string) =>
    invokeCommand<string>('restore_database', { sourcePath, passphrase }),
  getLastKnownConfig: () => invokeCommand<LastKnownConfig | null>('get_last_known_config'),
  getDebugSeedConfig: () => invokeCommand<DebugSeedConfig | null>('get_debug_seed_config'),
  answerConfirmDialog: (id: string, confirmed: boolean) => invokeCommand<boolean>('answer_confirm_dialog', { id, confirmed }),
  answerPathDialog: (id: string, path: string | null) => invokeCommand<boolean>('answer_path_dialog', { id, path }),
  listFolder: (path: string | null, extension: string | null = null) =>
    invokeCommand<FolderListing>('list_folder', { path, extension }),
  // Window shell dialogs: a GTK chooser in the window, the page's own picker
  // without one. Each answers a path, or null when cancelled.
  browseFolder: (title: string | null = null) => invokeCommand<string | null>('browse_folder', { title }),
  browseBackupSaveLocation: () => invokeCommand<string | null>('browse_backup_save_location'),
  browseBackupFile: () => invokeCommand<string | null>('browse_backup_file'),
  getSemanticSearchStatus: () => invokeCommand<SemanticSearchStatus>('get_semantic_search_status'),
  openExternalUrl: (url: string) => invokeCommand<null>('open_external_url', { url }),
  appVersion: () => invokeCommand<string>('app_version'),
  checkForUpdate: () => invokeCommand<UpdateCheckResult>('check_for_update'),
  autostartIsEnabled: () => invokeCommand<boolean>('autostart_is_enabled'),
  autostartEnable: () => invokeCommand<null>('autostart_enable'),
  autostartDisable: () => invokeCommand<null>('autostart_disable'),
};
