// The app-wide state every view reads: paths, boot progress, connector state,
// search, toasts, notifications and the activity rows fed by events.
import { useSyncExternalStore } from 'react';
import type { ChatMessage, SearchHit, RetirementStatus, UpdateCheckResult } from '../api';
import type { AgentLogEntry, UpdateState } from './records';
import { pushNotification as addNotification, type NotificationEntry } from './notifications';

export type ToastKind = 'success' | 'error' | 'info';
export interface Toast {
  id: number;
  message: string;
  kind: ToastKind;
  action?: { label: string; onClick: () => void };
}

export interface FileActivity {
  filePath: string;
  status: string;
  error?: string | null;
  chunksCount?: number | null;
  progressMessage?: string | null;
  processingStartedAt?: number;
  // The file was in the index before this run, so finishing it updates it.
  replaced?: boolean;
}

export interface SyncRow {
  role: string;
  phase: string;
  deviceId: string;
  done: number;
  total: number;
}

export interface AppState {
  dbPath: string;
  watchPath: string;
  isConfigured: boolean;
  isLoading: boolean;
  loadingStep: string;
  mcpServerStatus: 'running' | 'stopped';
  mcpPort: number;
  searchText: string;
  searchResults: SearchHit[];
  toasts: Toast[];
  notifications: NotificationEntry[];
  fileActivity: FileActivity[];
  syncRows: Record<string, SyncRow>;
  agentEverConnected: boolean;
  // Newest first, at most 100 each.
  agentLog: AgentLogEntry[];
  liveChat: ChatMessage[];
  retirement: RetirementStatus | null;
  update: UpdateState;
  updateResult: UpdateCheckResult | null;
  question: { title: string; message: string; yes: string; no: string; resolve: (yes: boolean) => void } | null;
  pathQuestion: (PathRequest & { resolve: (path: string | null) => void }) | null;
  // Why the last start of the services failed; shown on the setup screen.
  setupError: string | null;
  // Shown once above the pages while search runs without its model.
  searchModeNotice: string | null;
}

// A path the program asks the page to pick (no window for a GTK chooser).
export interface PathRequest {
  kind: 'folder' | 'save' | 'open';
  title: string;
  suggested_name?: string;
  extension?: string;
}

type Listener = () => void;

export class Store {
  private state: AppState;
  private listeners = new Set<Listener>();
  private toastCounter = 0;

  constructor(initial: Partial<AppState> = {}) {
    this.state = {
      dbPath: '',
      watchPath: '',
      isConfigured: false,
      isLoading: true,
      loadingStep: 'Initializing...',
      mcpServerStatus: 'stopped',
      mcpPort: 3001,
      searchText: '',
      searchResults: [],
      toasts: [],
      notifications: [],
      fileActivity: [],
      syncRows: {},
      agentEverConnected: false,
      agentLog: [],
      liveChat: [],
      retirement: null,
      update: { state: 'idle' },
      updateResult: null,
      question: null,
      pathQuestion: null,
      setupError: null,
      searchModeNotice: null,
      ...initial,
    };
  }

  get = (): AppState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<AppState> | ((s: AppState) => Partial<AppState>)): void {
    const next = typeof patch === 'function' ? patch(this.state) : patch;
    this.state = { ...this.state, ...next };
    for (const l of this.listeners) l();
  }

  showToast(message: string, kind: ToastKind = 'info', ms = 4000, action?: Toast['action']): void {
    const id = ++this.toastCounter;
    this.set((s) => ({ toasts: [...s.toasts, { id, message, kind, action }] }));
    setTimeout(() => this.dismissToast(id), ms);
  }

  dismissToast(id: number): void {
    this.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
  }

  pushNotification(entry: Parameters<typeof addNotification>[1]): void {
    this.set((s) => ({ notifications: addNotification(s.notifications, entry) }));
  }

  // A path picker shown in the page; resolves with the path, or null.
  askPath(request: PathRequest): Promise<string | null> {
    return new Promise((resolve) => {
      this.set({
        pathQuestion: {
          ...request,
          resolve: (path) => {
            this.set({ pathQuestion: null });
            resolve(path);
          },
        },
      });
    });
  }

  // A yes/no question shown in the page; resolves with the answer.
  ask(title: string, message: string, yes = 'Yes', no = 'No'): Promise<boolean> {
    return new Promise((resolve) => {
      this.set({
        question: {
          title,
          message,
          yes,
          no,
          resolve: (yes) => {
            this.set({ question: null });
            resolve(yes);
          },
        },
      });
    });
  }
}

export const store = new Store();

export function useAppState<T>(select: (s: AppState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
