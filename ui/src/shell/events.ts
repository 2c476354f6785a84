// What the page does with each event the program sends.
import type { QueryClient } from '@tanstack/react-query';
import { listen } from '../ipc';
import { invalidateAreas, invalidateKeys, keys, keysForAgentTool } from './cache';
import { fileName } from './excerpt';
import type { AgentLogEntry } from './records';
import type { FileActivity, PathRequest, Store } from './store';
import { api, type ChatMessage, type IngestedFile, type RetirementStatus } from '../api';

export interface IngestionStatus {
  file_path: string;
  status: string;
  error?: string | null;
  chunks_count?: number | null;
  progress_message?: string | null;
}

// Whether the file was already in the index when its run began: a row of this
// session says so, else the list of indexed files the sidebar keeps loaded.
function wasIndexed(client: QueryClient, filePath: string, previous: FileActivity | undefined): boolean {
  if (previous) {
    if (previous.status === 'processing') return previous.replaced ?? false;
    return previous.status === 'completed' || (previous.status === 'failed' && (previous.replaced ?? false));
  }
  const files = client.getQueryData<IngestedFile[]>(keys.files);
  return Array.isArray(files) && files.some((f) => f.path === filePath);
}

export function onIngestionStatus(store: Store, client: QueryClient, p: IngestionStatus, now = Date.now()) {
  if (p.status === 'skipped') {
    // A file that had nothing to index ends its "processing" row here; a skip
    // of an unchanged file changes nothing.
    store.set((s) =>
      s.fileActivity.some((r) => r.filePath === p.file_path && r.status === 'processing')
        ? { fileActivity: s.fileActivity.filter((r) => r.filePath !== p.file_path) }
        : {},
    );
    return;
  }
  store.set((s) => {
    const previous = s.fileActivity.find((r) => r.filePath === p.file_path);
    const row = {
      filePath: p.file_path,
      status: p.status,
      error: p.error ?? null,
      chunksCount: p.chunks_count ?? null,
      progressMessage: p.progress_message ?? null,
      processingStartedAt:
        p.status === 'processing' && previous?.status !== 'processing'
          ? now
          : p.status === 'processing'
            ? previous?.processingStartedAt ?? now
            : previous?.processingStartedAt,
      replaced: wasIndexed(client, p.file_path, previous),
    };
    return { fileActivity: [row, ...s.fileActivity.filter((r) => r.filePath !== p.file_path)] };
  });
  if (p.status === 'completed' || p.status === 'deleted') invalidateKeys(client, ['files', 'graph', 'entities']);
  if (p.status === 'failed') {
    store.pushNotification({
      group: 'ingestion',
      title: `Failed to index ${fileName(p.file_path)}`,
      detail: p.error ?? undefined,
      timestamp: new Date(now).toISOString(),
    });
  }
}

// Every emitter sends the changed data areas under "area" (an array).
export interface VaultDataChanged {
  area?: string[];
  tool?: string;
  summary?: string;
  timestamp?: string;
}

export function onVaultDataChanged(store: Store, client: QueryClient, p: VaultDataChanged) {
  store.pushNotification({
    group: 'agent',
    title: p.summary || 'Your files were updated by an agent',
    detail: p.tool ? `via ${p.tool}` : undefined,
    timestamp: p.timestamp ?? new Date().toISOString(),
  });
  const areas = p.area && p.area.length > 0 ? p.area : ['files', 'graph', 'entities', 'timeline'];
  invalidateAreas(client, areas);
}

const KEPT_ENTRIES = 100;

export function onAgentLog(store: Store, client: QueryClient, p: AgentLogEntry) {
  store.set((s) => ({ agentLog: [p, ...s.agentLog].slice(0, KEPT_ENTRIES) }));
  const response = p.response ?? '';
  // A refused agent has not connected in any useful sense.
  if (!response.startsWith('Access denied:')) store.set({ agentEverConnected: true });
  invalidateKeys(client, ['agentScopes']);
  if (response.startsWith('Access denied:')) {
    store.pushNotification({
      group: 'agent',
      title: `“${p.agent ?? ''}” is waiting for approval`,
      detail: `Denied “${p.tool ?? ''}” — grant it in Agents & Access if this connection is expected.`,
      timestamp: p.timestamp ?? new Date().toISOString(),
    });
  }
  if (response.toLowerCase().startsWith('success')) invalidateKeys(client, keysForAgentTool(p.tool ?? ''));
}

export interface SyncProgress {
  role: string;
  phase: string;
  status: string;
  device_id: string;
  done: number;
  total: number;
}

export function onSyncProgress(store: Store, p: SyncProgress) {
  const key = `${p.role}:${p.phase}:${p.device_id}`;
  store.set((s) => {
    const rows = { ...s.syncRows };
    if (p.status !== 'running') {
      delete rows[key];
    } else if (!rows[key]) {
      rows[key] = { role: p.role, phase: p.phase, deviceId: p.device_id, done: p.done, total: p.total };
    } else if (p.total > 0) {
      rows[key] = { ...rows[key], done: p.done, total: p.total };
    }
    return { syncRows: rows };
  });
}

export interface ConfirmDialogRequest {
  id: string;
  title: string;
  message: string;
}

// The program asks a yes/no question it has no window for: the page shows it
// and sends the answer back.
export async function onConfirmDialog(
  store: Store,
  p: ConfirmDialogRequest,
  answer: (id: string, confirmed: boolean) => Promise<unknown>,
) {
  const yes = await store.ask(p.title, p.message);
  await answer(p.id, yes);
}

export function onChatMessage(store: Store, client: QueryClient, p: ChatMessage | null) {
  if (p && typeof p.id === 'string') {
    store.set((s) => ({ liveChat: [p, ...s.liveChat.filter((m) => m.id !== p.id)].slice(0, KEPT_ENTRIES) }));
  }
  invalidateKeys(client, ['chatMessages']);
  if (p && p.agent_id !== 'human') {
    store.pushNotification({
      group: 'agent',
      title: `${p.agent_id ?? ''} says: ${p.body ?? ''}`,
      timestamp: p.created_at ?? new Date().toISOString(),
    });
  }
}

export interface PathDialogRequest extends PathRequest {
  id: string;
}

export async function onPathDialog(
  store: Store,
  p: PathDialogRequest,
  answer: (id: string, path: string | null) => Promise<unknown>,
) {
  const path = await store.askPath(p);
  await answer(p.id, path);
}

// Events the page needs from the moment it loads, before the frame is shown:
// the program's questions (the setup screen asks too) and file activity
// (indexing starts while the boot screen is up). Returns the unsubscribe.
export function subscribePageEvents(store: Store, client: QueryClient): () => void {
  const offs = [
    listen<IngestionStatus>('ingestion-status', (p) => onIngestionStatus(store, client, p)),
    listen<ConfirmDialogRequest>('confirm-dialog', (p) => {
      if (p && typeof p.id === 'string') {
        onConfirmDialog(store, p, api.answerConfirmDialog).catch((e) => console.warn('Could not answer:', e));
      }
    }),
    listen<PathDialogRequest>('path-dialog', (p) => {
      if (p && typeof p.id === 'string') {
        onPathDialog(store, p, api.answerPathDialog).catch((e) => console.warn('Could not answer:', e));
      }
    }),
  ];
  return () => offs.forEach((off) => off());
}

// Subscribes the frame to every other event; returns the unsubscribe.
export function subscribeEvents(store: Store, client: QueryClient, openAgentAccess: () => void): () => void {
  const offs = [
    listen<SyncProgress>('device-sync-progress', (p) => onSyncProgress(store, p)),
    listen<VaultDataChanged>('vault-data-changed', (p) => onVaultDataChanged(store, client, p ?? {})),
    listen<AgentLogEntry>('mcp-agent-log', (p) => onAgentLog(store, client, p ?? {})),
    listen<{ agent_id?: string; wants?: string }>('access-request', (p) => {
      invalidateKeys(client, ['accessRequests', 'agentScopes']);
      if (p?.agent_id) {
        store.pushNotification({
          group: 'agent',
          title: `Agent requesting access: ${p.agent_id}`,
          detail: `Wants ${p.wants ?? ''} — approve or deny on the Agents page (Access tab).`,
          timestamp: new Date().toISOString(),
        });
        store.showToast(`“${p.agent_id}” wants ${p.wants ?? ''}.`, 'info', 15_000, {
          label: 'Review',
          onClick: openAgentAccess,
        });
      }
    }),
    listen<RetirementStatus>('retirement-changed', (p) => {
      store.set((s) => ({
        retirement: p,
        mcpServerStatus: p?.retired ? 'stopped' : s.mcpServerStatus,
      }));
      invalidateKeys(client, ['deviceSyncStatus', 'mcpSetupInfo']);
      if (p?.retired) {
        store.pushNotification({
          group: 'system',
          title: 'This version has been retired',
          detail: 'The AI tool connector and device sync are off until you update. Your files and data are untouched.',
          timestamp: new Date().toISOString(),
        });
      }
    }),
    listen<null>('open-agent-access', () => openAgentAccess()),
    listen<null>('chat-receipts-changed', () => invalidateKeys(client, ['chatReceipts'])),
    listen<ChatMessage>('agent-chat-message', (p) => onChatMessage(store, client, p)),
  ];
  return () => offs.forEach((off) => off());
}
