// Watched folders, indexed files and their chunks, and memory search.
import { call } from './client';

export interface WatchRoot {
  root_id: string;
  label: string;
  added_at: string;
  enabled: boolean;
  missing: boolean;
}

export interface IngestedFile {
  path: string;
  chunks_count?: number;
  added_at?: string;
  provenance?: string;
  likely_generated?: boolean;
}

export interface FileChunk {
  chunk_id: string;
  content: string;
  created_at: string;
}

export interface SearchHit {
  chunk_id?: string;
  content?: string;
  source_file?: string;
  created_at?: string;
  message?: string;
}

export const filesApi = {
  getActiveWatchPath: () => call<string>('get_active_watch_path'),
  startFileWatcher: (watchPath: string, persist = true) => call<string>('start_file_watcher', { watchPath, persist }),
  rescanVault: () => call<string>('rescan_vault'),
  listWatchRoots: () => call<WatchRoot[]>('list_watch_roots'),
  addWatchRoot: (path: string) => call<Pick<WatchRoot, 'root_id' | 'label'>>('add_watch_root', { path }),
  removeWatchRoot: (rootId: string) => call<number>('remove_watch_root', { rootId }),
  getIngestedFiles: () => call<IngestedFile[]>('get_ingested_files'),
  getFileChunks: (filePath: string) => call<FileChunk[]>('get_file_chunks', { filePath }),
  searchMemory: (query: string) => call<SearchHit[]>('search_memory', { query }),
  openVaultFile: (filePath: string) => call<null>('open_vault_file', { filePath }),
  openVaultFolder: () => call<null>('open_vault_folder'),
  openProfileFile: () => call<null>('open_profile_file'),
};
