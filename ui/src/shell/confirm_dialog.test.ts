import { describe, expect, it, vi } from 'vitest';
import { completeSetup } from './boot';
import { onConfirmDialog, onPathDialog } from './events';
import { joinPath } from './PathDialog';
import { loadPaths } from './storage';
import { Store } from './store';

describe('questions the program asks in the page', () => {
  it('shows the question and sends the answer back under its id', async () => {
    const store = new Store();
    const answers: Array<[string, boolean]> = [];
    const done = onConfirmDialog(store, { id: 'q-1', title: 'Restore Database', message: 'Continue?' }, async (id, yes) => {
      answers.push([id, yes]);
    });
    const question = store.get().question;
    expect(question?.title).toBe('Restore Database');
    expect(question?.message).toBe('Continue?');
    question?.resolve(false);
    await done;
    expect(answers).toEqual([['q-1', false]]);
    expect(store.get().question).toBeNull();
  });
});

describe('paths the program asks the page to pick', () => {
  it('shows the picker and sends the chosen path, or null when cancelled, under its id', async () => {
    const store = new Store();
    const answers: Array<[string, string | null]> = [];
    const answer = async (id: string, path: string | null) => {
      answers.push([id, path]);
    };
    const first = onPathDialog(store, { id: 'p-1', kind: 'folder', title: 'Choose a folder' }, answer);
    expect(store.get().pathQuestion?.kind).toBe('folder');
    store.get().pathQuestion?.resolve('/home/ana/vault');
    await first;
    const second = onPathDialog(store, { id: 'p-2', kind: 'open', title: 'Choose a backup file', extension: 'velmorantbackup' }, answer);
    store.get().pathQuestion?.resolve(null);
    await second;
    expect(answers).toEqual([
      ['p-1', '/home/ana/vault'],
      ['p-2', null],
    ]);
    expect(store.get().pathQuestion).toBeNull();
    expect(joinPath('/', 'home')).toBe('/home');
    expect(joinPath('/home/ana', 'vault')).toBe('/home/ana/vault');
  });
});

describe('failed start', () => {
  it('returns to the setup screen with the reason in view and forgets the paths', async () => {
    const store = new Store({ isLoading: true, isConfigured: true });
    const saved = new Map<string, string>();
    const storage = { getItem: (k: string) => saved.get(k) ?? null, setItem: (k: string, v: string) => void saved.set(k, v) };
    const fetchMock = vi.fn(async () => ({
      ok: true,
      json: async () => ({ ok: false, error: "Cannot create the database folder '/mnt/usb/db': Permission denied" }),
    }));
    vi.stubGlobal('fetch', fetchMock);
    await completeSetup({ store, storage, delay: async () => undefined }, '/mnt/usb/db', '/home/ana/notes');
    vi.unstubAllGlobals();
    expect(store.get().isConfigured).toBe(false);
    expect(store.get().isLoading).toBe(false);
    expect(store.get().setupError).toBe("Cannot create the database folder '/mnt/usb/db': Permission denied");
    expect(loadPaths(storage)).toBeNull();
    // Only init_database ran: nothing after a failed start.
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});
