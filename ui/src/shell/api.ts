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

const call = invokeCommand;

// The task editor's values; empty texts travel as null.
export interface TaskEditorValues {
  title: string;
  description?: string;
  due_date?: string;
  priority?: string;
  category?: string;
  startAt?: string;
  endAt?: string;
  allDay?: boolean;
  location?: string;
  recurrenceRule?: string;
}

export function taskFieldsInput(t: TaskEditorValues) {
  const orNull = (v: string | undefined) => (v ? v : null);
  return {
    title: t.title,
    description: orNull(t.description),
    dueDate: orNull(t.due_date),
    priority: orNull(t.priority),
    category: orNull(t.category),
    startAt: orNull(t.startAt),
    endAt: orNull(t.endAt),
    allDay: t.allDay ?? false,
    location: orNull(t.location),
    recurrenceRule: orNull(t.recurrenceRule),
  };
}

export const api = {
  initDatabase: (dbPath: string) => call<string>('init_database', { dbPath }),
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
  setMcpLanAccess: (enabled: boolean) => call<null>('set_mcp_lan_access', { enabled }),
  getMcpSetupInfo: () => call<unknown>('get_mcp_setup_info'),
  getMcpPairingCode: () => call<string>('get_mcp_pairing_code'),
  regenerateMcpPairingCode: () => call<string>('regenerate_mcp_pairing_code'),
  detectInstalledAgents: () => call<unknown[]>('detect_installed_agents'),
  getMcpToolsList: () => call<unknown[]>('get_mcp_tools_list'),
  connectAgent: (agentId: string, streamableHttpUrl: string, sseUrl: string) =>
    call<string>('connect_agent', { agentId, streamableHttpUrl, sseUrl }),
  reopenAgent: (agentId: string) => call<null>('reopen_agent', { agentId }),
  getAgentScopes: () => call<unknown[]>('list_agent_scopes'),
  updateAgentScope: (agentId: string, profileScope: boolean, communicationScope: boolean, fullRwScope: boolean) =>
    call<unknown>('update_agent_scope', { agentId, profileScope, communicationScope, fullRwScope }),
  deleteAgentScope: (agentId: string) => call<null>('delete_agent_scope', { agentId }),
  setAgentFactDomains: (agentId: string, domains: string[]) =>
    call<string[]>('set_agent_fact_domains', { agentId, domains }),
  createAgentToken: (agentId: string, label: string | null = null) =>
    call<string>('create_agent_token', { agentId, label }),
  getAgentTokens: () => call<unknown[]>('list_agent_tokens'),
  revokeAgentToken: (tokenId: string) => call<null>('revoke_agent_token', { tokenId }),
  getDeviceSyncRoot: () => call<string | null>('get_device_sync_root'),
  setDeviceSyncRoot: (rootId: string) => call<string>('set_device_sync_root', { rootId }),
  getDeviceSyncStatus: () => call<unknown>('get_device_sync_status'),
  enableDeviceSync: () => call<unknown>('enable_device_sync'),
  disableDeviceSync: () => call<unknown>('disable_device_sync'),
  startDevicePairing: () => call<unknown>('start_device_pairing'),
  pairDevice: (code: string, label: string | null = null) => call<unknown>('pair_device', { code, label }),
  getPairedDevices: () => call<unknown[]>('list_paired_devices'),
  unpairDevice: (deviceId: string) => call<null>('unpair_device', { deviceId }),
  syncWithPairedDevice: (deviceId: string) => call<unknown>('sync_with_paired_device', { deviceId }),
  postChatMessageAsHuman: (body: string, replyTo: string | null = null) =>
    call<unknown>('post_chat_message_as_human', { body, replyTo }),
  getChatMessages: (limit = 50, before: string | null = null) => call<unknown[]>('list_chat_messages', { limit, before }),
  getChatReceipts: (messageIds: string[]) => call<unknown>('get_chat_receipts', { messageIds }),
  appendDailyLog: (text: string) => call<string>('append_daily_log', { text }),
  getKnowledgeGraphData: () => call<unknown[]>('get_knowledge_graph_data'),
  getGraphHealth: () => call<unknown>('get_graph_health'),
  getJobPosting: (id: string) => call<unknown>('get_job_posting', { id }),
  saveJobPosting: (input: unknown) => call<unknown>('save_job_posting', { input }),
  deleteJobPosting: (id: string) => call<null>('delete_job_posting', { id }),
  unlinkPostingDocument: (postingId: string, filePath: string) =>
    call<null>('unlink_posting_document', { postingId, filePath }),
  checkGeneratedDocument: (filePath: string) => call<unknown>('check_generated_document', { filePath }),
  factsFileOpen: () => call<null>('facts_file_open'),
  factsFilePreview: () => call<unknown>('facts_file_preview'),
  factsFileExport: (force: boolean) => call<unknown>('facts_file_export', { force }),
  factsFileApply: (digest: string) => call<unknown>('facts_file_apply', { digest }),
  confirmFact: (id: string, edits?: { statement: string | null; fields: unknown; tags: string[] | null }) =>
    call<unknown>('confirm_fact', edits ? { id, ...edits } : { id }),
  resolveFactDispute: (keepId: string, edits?: { statement: string | null; fields: unknown; tags: string[] | null }) =>
    call<unknown>('resolve_fact_dispute', edits ? { keepId, ...edits } : { keepId }),
  dismissFactDispute: (id: string) => call<unknown>('dismiss_fact_dispute', { id }),
  rejectFact: (id: string) => call<unknown>('reject_fact', { id }),
  restoreFact: (id: string) => call<unknown>('restore_fact', { id }),
  deleteFact: (id: string) => call<null>('delete_fact', { id }),
  recategorizeFact: (id: string, domain: string | null, kind: string | null) =>
    call<unknown>('recategorize_fact', { id, domain, kind }),
  getTaskContext: (taskId: string) => call<unknown>('get_task_context', { taskId }),
  createTask: (task: TaskEditorValues) => call<unknown>('create_task', { input: taskFieldsInput(task) }),
  updateTask: (taskId: string, task: TaskEditorValues) =>
    call<unknown>('update_task', { taskId, input: taskFieldsInput(task) }),
  updateTaskStatus: (taskId: string, status: string) => call<unknown>('update_task_status', { taskId, status }),
  deleteTask: (taskId: string) => call<null>('delete_task', { taskId }),
  backupDatabase: (destPath: string, passphrase: string) => call<string>('backup_database', { destPath, passphrase }),
  restoreDatabase: (sourcePath: string, passphrase: string) =>
    call<string>('restore_database', { sourcePath, passphrase }),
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
