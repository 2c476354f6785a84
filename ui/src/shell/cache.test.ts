import { afterEach, describe, expect, it, vi } from 'vitest';
import { QueryObserver } from '@tanstack/react-query';
import { api } from '../api';
import { createQueryClient, invalidateKeys, keysForAreas } from './cache';
import { onAgentLog, onIngestionStatus, onSyncProgress, onVaultDataChanged } from './events';
import { Store } from './store';
import { activityOutcome } from './ActivityPopover';

function replyOk(value: unknown) {
  return new Response(JSON.stringify({ ok: true, value }), { status: 200 });
}

afterEach(() => vi.unstubAllGlobals());

describe('cache rules', () => {
  it.each([
    [['all'], ['files', 'graph', 'entities', 'profile', 'timeline', 'tasks', 'facts', 'postings']],
    [['files'], ['files']],
    [['entities'], ['graph', 'entities', 'profile']],
    [['tasks', 'facts'], ['tasks', 'entities', 'graph', 'facts']],
    [['unknown'], []],
  ])('areas %j mark %j stale', (areas, expected) => {
    expect(keysForAreas(areas)).toEqual(expected);
  });

  it('marks every key that begins with the stale one, and only those', async () => {
    const client = createQueryClient();
    client.setQueryData(['tasks', 'all', 100, 0], { total: 1 });
    client.setQueryData(['tasks', 'task-1'], { id: 'task-1' });
    client.setQueryData(['facts'], []);
    onVaultDataChanged(new Store(), client, { area: ['tasks'], tool: 'create_task', summary: 'x' });
    expect(client.getQueryState(['tasks', 'all', 100, 0])?.isInvalidated).toBe(true);
    expect(client.getQueryState(['tasks', 'task-1'])?.isInvalidated).toBe(true);
    expect(client.getQueryState(['facts'])?.isInvalidated).toBe(false);
  });

  it('refreshes files, graph, entities and timeline when a change names no areas', () => {
    const client = createQueryClient();
    for (const key of ['files', 'graph', 'entities', 'timeline', 'tasks']) client.setQueryData([key], []);
    const store = new Store();
    onVaultDataChanged(store, client, { summary: '', timestamp: '2026-01-01T00:00:00Z' });
    const stale = ['files', 'graph', 'entities', 'timeline', 'tasks'].filter(
      (k) => client.getQueryState([k])?.isInvalidated,
    );
    expect(stale).toEqual(['files', 'graph', 'entities', 'timeline']);
    expect(store.get().notifications[0]).toMatchObject({ group: 'agent', title: 'Your files were updated by an agent' });
  });

  it('sends optional arguments as null and defaults as values', async () => {
    const fetchMock = vi.fn(async () => replyOk(null));
    vi.stubGlobal('fetch', fetchMock);
    await api.getTasks();
    await api.approveAccessRequest('r1', null);
    await api.startFileWatcher('/w');
    const bodies = fetchMock.mock.calls.map((c) => JSON.parse((c as unknown as [string, RequestInit])[1].body as string));
    expect(bodies).toEqual([
      { cmd: 'get_tasks', args: { status: null, offset: 0, limit: 100 } },
      { cmd: 'approve_access_request', args: { id: 'r1', domain: null } },
      { cmd: 'start_file_watcher', args: { watchPath: '/w', persist: true } },
    ]);
  });
});

describe('event handling', () => {
  it('ignores skipped files and records the others newest first', () => {
    const client = createQueryClient();
    client.setQueryData(['files'], []);
    const store = new Store();
    onIngestionStatus(store, client, { file_path: '/v/a.md', status: 'skipped' });
    expect(store.get().fileActivity).toEqual([]);
    onIngestionStatus(store, client, { file_path: '/v/a.md', status: 'processing' }, 1000);
    onIngestionStatus(store, client, { file_path: '/v/b.md', status: 'processing' }, 2000);
    onIngestionStatus(store, client, { file_path: '/v/a.md', status: 'completed', chunks_count: 3 }, 5000);
    expect(store.get().fileActivity.map((r) => [r.filePath, r.status, r.processingStartedAt])).toEqual([
      ['/v/a.md', 'completed', 1000],
      ['/v/b.md', 'processing', 2000],
    ]);
    expect(client.getQueryState(['files'])?.isInvalidated).toBe(true);
  });

  it('ends the row of a file that had nothing to index, so "Indexing 1 file" does not stay on', () => {
    const store = new Store();
    const client = createQueryClient();
    onIngestionStatus(store, client, { file_path: '/v/done.md', status: 'completed' }, 500);
    onIngestionStatus(store, client, { file_path: '/v/empty.txt', status: 'processing' }, 1000);
    onIngestionStatus(store, client, { file_path: '/v/empty.txt', status: 'skipped' }, 1500);
    // A skip of a file that was never processing (unchanged) changes nothing.
    onIngestionStatus(store, client, { file_path: '/v/done.md', status: 'skipped' }, 2000);
    expect(store.get().fileActivity.map((r) => [r.filePath, r.status])).toEqual([['/v/done.md', 'completed']]);
  });

  it('tells an added, an updated and a deleted file apart', () => {
    const client = createQueryClient();
    // Indexed before this session: the sidebar's file list holds it.
    client.setQueryData(['files'], [{ path: '/v/old.md' }]);
    const store = new Store();
    const outcomes = () =>
      Object.fromEntries(store.get().fileActivity.map((r) => [r.filePath, activityOutcome(r)?.text ?? null]));
    const run = (path: string, end: string) => {
      onIngestionStatus(store, client, { file_path: path, status: 'processing' });
      onIngestionStatus(store, client, { file_path: path, status: end, error: end === 'failed' ? 'bad' : null });
    };
    run('/v/new.md', 'completed');
    run('/v/old.md', 'completed');
    expect(outcomes()).toEqual({ '/v/new.md': 'Added', '/v/old.md': 'Updated' });
    // Changed again this session (the file list may not have caught up yet).
    client.setQueryData(['files'], [{ path: '/v/old.md' }]);
    run('/v/new.md', 'completed');
    expect(outcomes()['/v/new.md']).toBe('Updated');
    onIngestionStatus(store, client, { file_path: '/v/old.md', status: 'deleted' });
    expect(outcomes()['/v/old.md']).toBe('Deleted');
    expect(client.getQueryState(['files'])?.isInvalidated).toBe(true);
    // Made again after its deletion, it is a new file; a failed run stays failed.
    client.setQueryData(['files'], []);
    run('/v/old.md', 'completed');
    run('/v/broken.pdf', 'failed');
    expect(outcomes()).toEqual({ '/v/broken.pdf': 'Failed', '/v/old.md': 'Added', '/v/new.md': 'Updated' });
    expect(store.get().fileActivity[0].filePath).toBe('/v/broken.pdf');
  });

  it('counts an agent as connected only when it was not refused', () => {
    const store = new Store();
    const client = createQueryClient();
    onAgentLog(store, client, { agent: 'probe', tool: 'search_memory', response: 'Access denied: agent lacks scope' });
    expect(store.get().agentEverConnected).toBe(false);
    expect(store.get().notifications[0].title).toBe('“probe” is waiting for approval');
    onAgentLog(store, client, { agent: 'probe', tool: 'search_memory', response: 'Returned: 2 of 2 matching chunks' });
    expect(store.get().agentEverConnected).toBe(true);
  });

  it('turns a failed file into a notification with the error as detail', () => {
    const store = new Store();
    onIngestionStatus(store, createQueryClient(), { file_path: '/v/bad.pdf', status: 'failed', error: 'broken' });
    expect(store.get().notifications[0]).toMatchObject({
      group: 'ingestion',
      title: 'Failed to index bad.pdf',
      detail: 'broken',
    });
  });

  it('keeps one sync row per role, phase and device until it stops running', () => {
    const store = new Store();
    const base = { role: 'pull', phase: 'documents', device_id: 'dev1' };
    onSyncProgress(store, { ...base, status: 'running', done: 0, total: 0 });
    onSyncProgress(store, { ...base, status: 'running', done: 2, total: 5 });
    onSyncProgress(store, { ...base, status: 'running', done: 9, total: 0 });
    expect(Object.values(store.get().syncRows)).toEqual([
      { role: 'pull', phase: 'documents', deviceId: 'dev1', done: 2, total: 5 },
    ]);
    onSyncProgress(store, { ...base, status: 'done', done: 5, total: 5 });
    expect(store.get().syncRows).toEqual({});
  });
});

describe('update check', () => {
  it('makes no second call while one runs and announces a version once', async () => {
    const { checkForUpdates } = await import('./updates');
    const store = new Store();
    let release: (v: unknown) => void = () => undefined;
    const call = vi.fn(
      () => new Promise((r) => (release = r)),
    ) as unknown as Parameters<typeof checkForUpdates>[1];
    const first = checkForUpdates(store, call);
    await checkForUpdates(store, call);
    expect(call).toHaveBeenCalledTimes(1);
    release({ available: true, latest_version: '2.0.0', current_version: '1.8.1' });
    await first;
    expect(store.get().update.state).toBe('done');
    const again = vi.fn(async () => ({ available: true, latest_version: '2.0.0' })) as unknown as Parameters<
      typeof checkForUpdates
    >[1];
    await checkForUpdates(store, again);
    expect(store.get().notifications.map((n) => n.title)).toEqual(['Update available: v2.0.0']);
  });
});

describe('command client', () => {
  it('sends the task record with empty fields as null and a label left out as null', async () => {
    const fetchMock = vi.fn(async () => replyOk(null));
    vi.stubGlobal('fetch', fetchMock);
    await api.createTask({ title: 'Call Ana', due_date: '2026-02-01', description: '' });
    await api.createAgentToken('agent-a');
    const bodies = fetchMock.mock.calls.map((c) => JSON.parse((c as unknown as [string, RequestInit])[1].body as string));
    expect(bodies[0]).toEqual({
      cmd: 'create_task',
      args: {
        input: {
          title: 'Call Ana',
          description: null,
          dueDate: '2026-02-01',
          priority: null,
          category: null,
          startAt: null,
          endAt: null,
          allDay: false,
          location: null,
          recurrenceRule: null,
        },
      },
    });
    expect(bodies[1]).toEqual({ cmd: 'create_agent_token', args: { agentId: 'agent-a', label: null } });
  });
});

describe('a burst of changes', () => {
  it('reads a key once more after the read on its way, not once per change', async () => {
    vi.useFakeTimers();
    const client = createQueryClient();
    let reads = 0;
    let land: (v: number) => void = () => undefined;
    // A shown view reads the key (an active observer).
    const unsubscribe = new QueryObserver(client, {
      queryKey: ['files'],
      queryFn: () => {
        reads += 1;
        return new Promise<number>((r) => (land = r));
      },
    }).subscribe(() => undefined);
    for (let i = 0; i < 1000; i += 1) invalidateKeys(client, ['files']);
    expect(reads).toBe(1);
    land(1);
    await vi.advanceTimersByTimeAsync(300);
    expect(reads).toBe(2);
    unsubscribe();
    vi.useRealTimers();
  });
});
