// The command client: one member per desktop command the views use, with the
// argument keys fixed here. Optional arguments travel as null, never left out.
import { invoke } from '../ipc';

export function invokeCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(name, args);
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

export interface LastKnownConfig {
  db_path: string;
  watch_path: string;
  mcp_port?: number | null;
  mcp_enabled: boolean | null;
  mcp_lan_access: boolean | null;
  db_exists: boolean;
}

export interface TimelineEvent {
  timestamp?: string;
  type?: string;
  event_type?: string;
  content?: string;
}

export interface ProfileSummary {
  display_name?: string;
  metadata?: Record<string, unknown> | null;
}

export interface AccessRequest {
  id: string;
  agent_id: string;
  kind?: string;
  target?: string | null;
  attempts?: number;
  last_tool?: string | null;
  needs_domain?: boolean;
}

export interface RetirementStatus {
  retired?: { message?: string } | null;
  expires_on?: string | null;
  days_left?: number | null;
  expiry_warning?: boolean;
}

const call = invokeCommand;

export const api = {
  initDatabase: (dbPath: string) => call<string>('init_database', { dbPath }),
  getActiveWatchPath: () => call<string>('get_active_watch_path'),
  startFileWatcher: (watchPath: string, persist = true) => call<string>('start_file_watcher', { watchPath, persist }),
  rescanVault: () => call<string>('rescan_vault'),
  listWatchRoots: () => call<unknown[]>('list_watch_roots'),
  addWatchRoot: (path: string) => call<unknown>('add_watch_root', { path }),
  removeWatchRoot: (rootId: string) => call<number>('remove_watch_root', { rootId }),
  getIngestedFiles: () => call<IngestedFile[]>('get_ingested_files'),
  getFileChunks: (filePath: string) => call<FileChunk[]>('get_file_chunks', { filePath }),
  clearDatabase: () => call<string>('clear_database'),
  searchMemory: (query: string) => call<SearchHit[]>('search_memory', { query }),
  openVaultFile: (filePath: string) => call<null>('open_vault_file', { filePath }),
  openVaultFolder: () => call<null>('open_vault_folder'),
  openProfileFile: () => call<null>('open_profile_file'),
  setMcpPort: (port: number, persist = true) => call<null>('set_mcp_port', { port, persist }),
  startMcpServer: (persist = true) => call<string>('start_mcp_server', { persist }),
  stopMcpServer: (persist = true) => call<null>('stop_mcp_server', { persist }),
  restartMcpServer: () => call<string>('restart_mcp_server'),
  serveConnectorOffNotice: () => call<null>('serve_connector_off_notice'),
  getMcpServerStatus: () => call<boolean>('get_mcp_server_status'),
  getLastKnownConfig: () => call<LastKnownConfig | null>('get_last_known_config'),
  getDebugSeedConfig: () =>
    call<{ db_path: string; watch_path: string; mcp_port: number } | null>('get_debug_seed_config'),
  startRecurrenceMaintenance: () => call<string>('start_recurrence_maintenance'),
  resumeDeviceSyncIfEnabled: () => call<boolean>('resume_device_sync_if_enabled'),
  getAgentEverConnected: () => call<boolean>('get_agent_ever_connected'),
  getEntities: () => call<unknown[]>('get_entities'),
  getProfileSummary: () => call<ProfileSummary>('get_profile_summary'),
  getTimelineEvents: () => call<TimelineEvent[]>('get_timeline_events'),
  getTasks: (status: string | null = null, offset = 0, limit = 100) =>
    call<{ tasks: unknown[]; total: number }>('get_tasks', { status, offset, limit }),
  listFacts: () => call<{ status?: string }[]>('list_facts'),
  listJobPostings: () => call<unknown[]>('list_job_postings'),
  listAccessRequests: () => call<AccessRequest[]>('list_access_requests'),
  listFactDomains: () => call<string[]>('list_fact_domains'),
  approveAccessRequest: (id: string, domain: string | null) => call<unknown>('approve_access_request', { id, domain }),
  denyAccessRequest: (id: string) => call<unknown>('deny_access_request', { id }),
  getRetirementStatus: () => call<RetirementStatus>('get_retirement_status'),
  openExternalUrl: (url: string) => call<null>('open_external_url', { url }),
};
