// The frame around every page: sidebar, top bar with search and popovers,
// banners, the access-request banner, toasts and the in-page question dialog.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { api, type AccessRequest } from './api';
import { GROUP_LABELS } from './notifications';
import { useAccessRequests, useActiveTasks, useEntities, useFacts, useFiles, usePostings } from './queries';
import { navigate, useRoute } from './router';
import { startConnector, stopConnector } from './boot';
import { fileName } from './excerpt';
import { subscribeEvents } from './events';
import { openDownloadPage, openUpdateDownload } from './updates';
import { store, useAppState } from './store';
import { invoke } from '../ipc';
import icon from '../assets/icon.png';

const NAV: { path: string; label: string; icon: string }[] = [
  { path: '/dashboard', label: 'Dashboard', icon: '▦' },
  { path: '/files', label: 'Files', icon: '≡' },
  { path: '/tasks', label: 'Tasks', icon: '☑' },
  { path: '/facts', label: 'Facts', icon: '✎' },
  { path: '/jobs', label: 'Applications', icon: '◆' },
  { path: '/graph', label: 'Knowledge Graph', icon: '✱' },
  { path: '/agents', label: 'Agents', icon: '☺' },
  { path: '/settings', label: 'Settings', icon: '⚙' },
];

function openAgentAccess() {
  navigate(`/agents?tab=Access&n=${Date.now()}`);
}

function Sidebar() {
  const route = useRoute();
  const [collapsed, setCollapsed] = useState(() => window.innerWidth < 1180);
  const toggled = useRef(false);
  const [version, setVersion] = useState<string | null>(null);
  const files = useFiles();
  const entities = useEntities();
  const tasks = useActiveTasks();
  const facts = useFacts();
  const postings = usePostings();
  const requests = useAccessRequests();
  const update = useAppState((s) => s.updateResult);

  useEffect(() => {
    const onResize = () => {
      if (!toggled.current) setCollapsed(window.innerWidth < 1180);
    };
    window.addEventListener('resize', onResize);
    invoke<string>('app_version').then(setVersion, () => undefined);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const liveFacts = facts.data?.filter((f) => f.status !== 'rejected').length ?? 0;
  const toReview = facts.data?.filter((f) => f.status === 'inferred').length ?? 0;
  const badge = (path: string): ReactNode => {
    switch (path) {
      case '/files':
        return files.data ? <span className="badge" data-testid="files-badge">{files.data.length}</span> : null;
      case '/tasks':
        return tasks.data && tasks.data.total > 0 ? <span className="badge">{tasks.data.total}</span> : null;
      case '/facts':
        return (
          <>
            {toReview > 0 && (
              <span className="pill orange" title={`${toReview} fact(s) waiting for your review`}>
                {toReview} to review
              </span>
            )}
            {liveFacts > 0 && <span className="badge">{liveFacts}</span>}
          </>
        );
      case '/jobs':
        return postings.data && postings.data.length > 0 ? <span className="badge">{postings.data.length}</span> : null;
      case '/graph':
        return entities.data ? <span className="badge">{entities.data.length}</span> : null;
      case '/agents':
        return requests.data && requests.data.length > 0 ? <span className="badge">{requests.data.length}</span> : null;
      default:
        return null;
    }
  };

  const toggle = () => {
    toggled.current = true;
    setCollapsed((c) => !c);
  };

  return (
    <nav className={`sidebar${collapsed ? ' collapsed' : ''}`}>
      <div className="sidebar-header">
        <img src={icon} alt="" width={28} height={28} />
        {!collapsed && (
          <div>
            <div className="brand">Velmorant Rozor</div>
            <div className="brand-sub">Memory Engine</div>
          </div>
        )}
        <button className="icon-button" onClick={toggle} title={collapsed ? 'Expand' : 'Collapse'}>
          {collapsed ? '»' : '«'}
        </button>
      </div>
      {NAV.map((item) => (
        <a
          key={item.path}
          href={`#${item.path}`}
          className={`nav-item${route === item.path ? ' active' : ''}`}
          title={collapsed ? item.label : undefined}
        >
          <span className="nav-icon">{item.icon}</span>
          {!collapsed && <span className="nav-label">{item.label}</span>}
          {!collapsed && badge(item.path)}
        </a>
      ))}
      {!collapsed && version && <div className="sidebar-footer">Velmorant Rozor v{version}</div>}
      {update?.available && (
        <button
          className="primary"
          title={collapsed ? `Update to v${update.latest_version} available` : (update.release_notes ?? undefined)}
          onClick={() => openUpdateDownload(update)}
        >
          {collapsed ? '↑' : `Update to v${update.latest_version} available`}
        </button>
      )}
    </nav>
  );
}

function searchMode(route: string): { placeholder: string; global: boolean; disabled: boolean } {
  switch (route) {
    case '/files':
      return { placeholder: 'Filter files by name...', global: false, disabled: false };
    case '/graph':
      return { placeholder: 'Filter graph relations by node...', global: false, disabled: false };
    case '/tasks':
      return { placeholder: 'Filter tasks by title, description, or category...', global: false, disabled: false };
    case '/agents':
    case '/settings':
      return { placeholder: `Search is disabled on ${route === '/agents' ? 'Agents' : 'Settings'}`, global: false, disabled: true };
    default:
      return { placeholder: 'Search document contents globally...', global: true, disabled: false };
  }
}

export async function runSearch() {
  const query = store.get().searchText.trim();
  if (query === '') return;
  try {
    const hits = await api.searchMemory(query);
    if (Array.isArray(hits) && hits.length > 0 && hits[0].message === undefined) {
      store.set({ searchResults: hits });
    } else {
      store.set({ searchResults: [] });
      store.showToast('No matching memory chunks found.', 'info');
    }
  } catch {
    store.set({ searchResults: [] });
    store.showToast('Search failed.', 'error');
  }
}

function usePopover(): [boolean, (open: boolean) => void, React.RefObject<HTMLDivElement | null>] {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onClick = (e: MouseEvent) => {
      const target = e.target as Element;
      // Answering a question the popover asked is not a click away from it.
      if (target.closest?.('.modal-backdrop')) return;
      if (ref.current && !ref.current.contains(target)) setOpen(false);
    };
    document.addEventListener('mousedown', onClick);
    return () => document.removeEventListener('mousedown', onClick);
  }, [open]);
  return [open, setOpen, ref];
}

export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  return minutes > 0 ? `${minutes}m ${total % 60}s` : `${total}s`;
}

function syncWhat(phase: string): string {
  return phase === 'documents' ? 'files' : phase === 'tasks' ? 'tasks' : phase === 'records' ? 'facts & applications' : phase;
}

function ActivityPopover() {
  const [open, setOpen, ref] = usePopover();
  const activity = useAppState((s) => s.fileActivity);
  const syncRowMap = useAppState((s) => s.syncRows);
  const syncRows = Object.values(syncRowMap);
  const [now, setNow] = useState(Date.now());
  const processing = activity.filter((r) => r.status === 'processing').length;
  useEffect(() => {
    if (processing === 0) return;
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') setNow(Date.now());
    }, 1000);
    return () => clearInterval(timer);
  }, [processing]);
  let tooltip = 'Activity: idle';
  let pulse = '';
  if (syncRows.length > 0) {
    pulse = 'pulse-blue';
    tooltip = syncRows[0].total > 0 ? `Syncing ${syncRows[0].done}/${syncRows[0].total}` : 'Syncing';
  } else if (processing > 0) {
    pulse = 'pulse-orange';
    tooltip = `Indexing ${processing} ${processing === 1 ? 'file' : 'files'}`;
  }
  return (
    <div className="popover-anchor" ref={ref}>
      <button className={`top-button ${pulse}`} title={tooltip} onClick={() => setOpen(!open)}>
        ⟳
      </button>
      {open && (
        <div className="popover">
          <h4>Device sync</h4>
          {syncRows.length === 0 && <p className="muted">No sync in progress.</p>}
          {syncRows.map((r) => (
            <p key={`${r.role}:${r.phase}:${r.deviceId}`}>
              {r.role === 'pull'
                ? `Syncing ${syncWhat(r.phase)} from ${r.deviceId.slice(0, 8)}…`
                : `Sending ${syncWhat(r.phase)} to ${r.deviceId.slice(0, 8)}…`}
              {r.role === 'pull' && r.total > 0 ? ` ${Math.min(r.done, r.total)}/${r.total}` : ''}
            </p>
          ))}
          <h4>File activity</h4>
          {activity.length === 0 && <p className="muted">No files indexed this session.</p>}
          {activity.map((r) => (
            <div key={r.filePath} className="activity-row">
              <span title={r.filePath}>{fileName(r.filePath)}</span>{' '}
              {r.status === 'processing' ? (
                <span className="muted">
                  {formatElapsed(now - (r.processingStartedAt ?? now))} {r.progressMessage ?? ''}
                </span>
              ) : r.status === 'completed' ? (
                <span className="ok">Added</span>
              ) : r.status === 'failed' ? (
                <span className="bad">Failed</span>
              ) : null}
              {r.status === 'failed' && r.error && <div className="bad small">{r.error}</div>}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function ConnectorPopover() {
  const [open, setOpen, ref] = usePopover();
  const status = useAppState((s) => s.mcpServerStatus);
  const port = useAppState((s) => s.mcpPort);
  const [busy, setBusy] = useState(false);
  const running = status === 'running';
  const start = async () => {
    setBusy(true);
    try {
      await startConnector(store);
      store.showToast('AI tool connector started.', 'success');
    } catch {
      store.showToast('Failed to start the AI tool connector.', 'error');
    } finally {
      setBusy(false);
    }
  };
  const stop = async () => {
    const yes = await store.ask(
      'Turn off the AI tool connector?',
      'Connected AI tools lose access to your files right away, and it stays off when the app restarts until you turn it back on.',
    );
    if (!yes) return;
    setBusy(true);
    try {
      await stopConnector(store);
      store.showToast('AI tool connector turned off.', 'success');
    } catch (e) {
      store.showToast(`Could not turn off the connector: ${String((e as Error).message ?? e)}`, 'error');
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="popover-anchor" ref={ref}>
      <button
        className={`top-button ${running ? 'green' : 'red'}`}
        title={`AI tool connector: ${running ? 'running' : 'stopped'}`}
        data-testid="connector-button"
        onClick={() => setOpen(!open)}
      >
        ●
      </button>
      {open && (
        <div className="popover" data-testid="connector-popover">
          <p>
            <span className={`dot ${running ? 'green' : 'red'}`} /> <strong>{running ? 'Running' : 'Stopped'}</strong>{' '}
            <span className="muted">port {port}</span>
          </p>
          <p className="muted">
            {running
              ? 'Connected AI tools can search and add to your files.'
              : 'AI tools cannot reach your files until the connector is running.'}
          </p>
          {running ? (
            <button className="danger" disabled={busy} onClick={() => void stop()}>
              {busy ? 'Turning off…' : 'Turn off connector'}
            </button>
          ) : (
            <button className="primary" disabled={busy} onClick={() => void start()}>
              {busy ? 'Starting…' : 'Start connector'}
            </button>
          )}
          <p>
            <a href="#/agents" onClick={() => setOpen(false)}>
              Manage agents &amp; access
            </a>
          </p>
        </div>
      )}
    </div>
  );
}

function NotificationsPopover() {
  const [open, setOpen, ref] = usePopover();
  const entries = useAppState((s) => s.notifications);
  const unread = entries.filter((n) => !n.read).length;
  const toggle = () => {
    if (!open) store.set((s) => ({ notifications: s.notifications.map((n) => ({ ...n, read: true })) }));
    setOpen(!open);
  };
  return (
    <div className="popover-anchor" ref={ref}>
      <button
        className={`top-button${unread > 0 ? ' orange' : ''}`}
        data-testid="notifications-button"
        title={unread > 0 ? `${unread} unread ${unread === 1 ? 'notification' : 'notifications'}` : 'Notifications'}
        onClick={toggle}
      >
        ✉{unread > 0 && <span className="count">{unread}</span>}
      </button>
      {open && (
        <div className="popover wide" data-testid="notifications-popover">
          <div className="popover-head">
            <h4>Notifications</h4>
            <button className="link" onClick={() => store.set({ notifications: [] })}>
              Clear all
            </button>
          </div>
          {entries.length === 0 && <p className="muted">Nothing yet.</p>}
          {entries.map((n) => (
            <div key={n.id} className="notification">
              <div className="muted small">
                {GROUP_LABELS[n.group]} · {new Date(n.timestamp).toLocaleTimeString()}
              </div>
              <div>
                {n.title}
                {n.count > 1 ? ` ×${n.count}` : ''}
              </div>
              {n.detail && <div className="muted small">{n.detail}</div>}
              <button
                className="icon-button"
                title="Dismiss"
                onClick={() => store.set((s) => ({ notifications: s.notifications.filter((x) => x.id !== n.id) }))}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function TopBar() {
  const route = useRoute();
  const text = useAppState((s) => s.searchText);
  const [searching, setSearching] = useState(false);
  const mode = searchMode(route);
  const go = async () => {
    if (!mode.global) return;
    setSearching(true);
    await runSearch();
    setSearching(false);
  };
  const clear = () => store.set({ searchText: '', searchResults: [] });
  return (
    <header className="topbar">
      <div className="search">
        <input
          type="text"
          data-testid="search-input"
          value={mode.disabled ? '' : text}
          disabled={mode.disabled}
          placeholder={mode.placeholder}
          onChange={(e) => store.set({ searchText: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void go();
            if (e.key === 'Escape') clear();
          }}
        />
        {text !== '' && !mode.disabled && (
          <button className="icon-button" title="Clear (Esc)" onClick={clear}>
            ×
          </button>
        )}
        <button
          className="icon-button"
          data-testid="search-button"
          disabled={!mode.global || searching}
          title={
            mode.disabled
              ? 'Search is off on this page'
              : !mode.global
                ? 'This page filters as you type'
                : searching
                  ? 'Searching…'
                  : 'Search'
          }
          onClick={() => void go()}
        >
          →
        </button>
      </div>
      <ActivityPopover />
      <ConnectorPopover />
      <NotificationsPopover />
    </header>
  );
}

function Banners() {
  const retirement = useAppState((s) => s.retirement);
  const update = useAppState((s) => s.updateResult);
  if (retirement?.retired) {
    return (
      <div className="banner red">
        This version of Velmorant Rozor has been retired. {retirement.retired.message ?? ''} The AI tool connector and
        device sync are turned off until you update. Your files and data are untouched, and backup still works.{' '}
        <button onClick={() => openDownloadPage(update)}>Download the latest version</button>
      </div>
    );
  }
  if (update?.available && update.severity && update.severity !== 'info') {
    const critical = update.severity === 'critical';
    return (
      <div className={`banner ${critical ? 'red' : 'orange'}`}>
        {critical ? 'A critical security update is available' : 'A security update is available'}: v
        {update.latest_version}. {update.message || 'Update soon.'}{' '}
        <button onClick={() => openDownloadPage(update)}>Download v{update.latest_version}</button>
      </div>
    );
  }
  if (retirement?.expiry_warning) {
    return (
      <div className="banner orange">
        This version expires on {retirement.expires_on} ({retirement.days_left} days from now). After that the AI tool
        connector and device sync turn off until you update. Your files and data are never touched.{' '}
        <a href="#/settings">Check for updates</a>
      </div>
    );
  }
  return null;
}

export function cleanAgentId(id: string): string {
  // eslint-disable-next-line no-control-regex
  const clean = id.replace(/[\u0000-\u001f\u007f-\u009f]/g, '');
  return clean.length > 60 ? `${clean.slice(0, 60)}…` : clean;
}

export function wantsText(r: Pick<AccessRequest, 'kind' | 'target'>): { text: string; strong: boolean } {
  if (r.kind === 'fact_domain') {
    return r.target
      ? { text: `read and propose facts in the “${r.target}” domain`, strong: false }
      : { text: 'read and propose facts (it didn’t say which domain)', strong: false };
  }
  switch (r.target) {
    case 'communication':
      return { text: 'communication access — search your vault, facts, tasks and messages', strong: false };
    case 'profile':
      return { text: 'profile access — read and update your profile', strong: false };
    case 'full_rw':
      return { text: 'FULL read/write access — create, edit and delete files in your vault', strong: true };
    default:
      return { text: `“${r.target ?? ''}” access`, strong: true };
  }
}

function AccessRequestBanner() {
  const requests = useAccessRequests();
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [domain, setDomain] = useState('');
  const list = requests.data ?? [];
  if (list.length === 0) return null;
  const first = list[0];
  const wants = wantsText(first);
  const agent = cleanAgentId(first.agent_id);
  const refresh = () => {
    void client.invalidateQueries({ queryKey: ['accessRequests'] });
    void client.invalidateQueries({ queryKey: ['agentScopes'] });
  };
  const approve = async () => {
    setBusy(true);
    try {
      await api.approveAccessRequest(first.id, first.needs_domain ? domain.trim() : null);
      store.showToast(`Approved ${agent}.`, 'success');
    } catch (e) {
      store.showToast(`Couldn’t approve: ${(e as Error).message}`, 'error');
    } finally {
      setBusy(false);
      refresh();
    }
  };
  const deny = async () => {
    setBusy(true);
    try {
      await api.denyAccessRequest(first.id);
      store.showToast('Denied. The agent stays refused and won’t notify you again about this.', 'info');
    } catch (e) {
      store.showToast(`Couldn’t deny: ${(e as Error).message}`, 'error');
    } finally {
      setBusy(false);
      refresh();
    }
  };
  return (
    <div className="banner access">
      <strong>{agent}</strong> wants <span className={wants.strong ? 'strong-orange' : ''}>{wants.text}</span>
      {first.needs_domain && (
        <input value={domain} placeholder="domain, e.g. career" onChange={(e) => setDomain(e.target.value)} />
      )}
      <button className="primary" disabled={busy || (first.needs_domain === true && domain.trim() === '')} onClick={() => void approve()}>
        Approve
      </button>
      <button disabled={busy} onClick={() => void deny()}>
        Deny
      </button>
      {list.length > 1 && <a href="#/agents">+{list.length - 1} more</a>}
    </div>
  );
}

export function Toasts() {
  const toasts = useAppState((s) => s.toasts);
  return (
    <div className="toasts">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.kind}`} data-testid={`toast-${t.kind}`}>
          <span>{t.message}</span>
          {t.action && (
            <button
              onClick={() => {
                t.action?.onClick();
                store.dismissToast(t.id);
              }}
            >
              {t.action.label}
            </button>
          )}
          <button className="icon-button" title="Dismiss" onClick={() => store.dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export function QuestionDialog() {
  const question = useAppState((s) => s.question);
  if (!question) return null;
  return (
    <div className="modal-backdrop">
      <div className="modal small" role="dialog" aria-label={question.title}>
        <h3>{question.title}</h3>
        <p className="pre">{question.message}</p>
        <div className="modal-actions">
          <button className="primary" onClick={() => question.resolve(true)}>
            Yes
          </button>
          <button onClick={() => question.resolve(false)}>No</button>
        </div>
      </div>
    </div>
  );
}

export function Frame({ children }: { children: ReactNode }) {
  const client = useQueryClient();
  useEffect(() => subscribeEvents(store, client, openAgentAccess), [client]);
  useEffect(() => {
    api.getAgentEverConnected().then(
      (yes) => yes && store.set({ agentEverConnected: true }),
      () => undefined,
    );
  }, []);
  return (
    <div className="frame">
      <Sidebar />
      <div className="main-column">
        <TopBar />
        <Banners />
        <AccessRequestBanner />
        <div className="page">{children}</div>
      </div>
    </div>
  );
}
