// Watched folders, indexed files and their chunks, and memory search.
import { invokeCommand } from './client';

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
  getActiveWatchPath: () => invokeCommand<string>('get_active_watch_path'),
  startFileWatcher: (watchPath: string, persist = true) => invokeCommand<string>('start_file_watcher', { watchPath, persist }),
  rescanVault: () => invokeCommand<string>('rescan_vault'),
  listWatchRoots: () => invokeCommand<WatchRoot[]>('list_watch_roots'),
  addWatchRoot: (path: string) => invokeCommand<Pick<WatchRoot, 'root_id' | 'label'>>('add_watch_root', { path }),
  removeWatchRoot: (rootId: string) => invokeCommand<number>('remove_watch_root', { rootId }),
  getIngestedFiles: () => invokeCommand<IngestedFile[]>('get_ingested_files'),
  getFileChunks: (filePath: string) => invokeCommand<FileChunk[]>('get_file_chunks', { filePath }),
  searchMemory: (query: string) => invokeCommand<SearchHit[]>('search_memory', { query }),
  openVaultFile: (filePath: string) => invokeCommand<null>('open_vault_file', { filePath }),
  openVaultFolder: () => invokeCommand<null>('open_vault_folder'),
  openProfileFile: () => invokeCommand<null>('open_profile_file'),
};
