import { describe, expect, it } from 'vitest';
import { resultLines, shortDeviceId, syncToast, unsyncedFoldersWarning } from './device_sync';

const texts = (r: Record<string, unknown>) => resultLines(r).map((l) => l.text);

describe('device sync card texts', () => {
  it('shortens a device id to ten characters and an ellipsis', () => {
    expect(shortDeviceId('0123456789abcdef')).toBe('0123456789…');
    expect(shortDeviceId('0123456789')).toBe('0123456789');
  });

  it('builds the toast of a sync from its changes and issues', () => {
    const cases: [Record<string, unknown>, string, 'success' | 'error'][] = [
      [{}, 'Synced with desk: already up to date.', 'success'],
      [
        { downloaded: ['a', 'b', 'c'], conflicts: ['n.md'], conflict_backups: ['n.conflict.17.md'] },
        'Synced with desk: Files: 3 updated, 0 deleted; 1 file conflict(s) — see n.conflict.17.md',
        'error',
      ],
      [{ tasks_inserted: ['t1', 't2'] }, 'Synced with desk: Tasks: 2 added, 0 updated, 0 deleted.', 'success'],
      [{ facts_status_changed: 1 }, 'Synced with desk: Facts: 0 added, 0 updated, 0 deleted.', 'success'],
      [
        { failed: ['a: x', 'b: y', 'c: z', 'd', 'e'] },
        'Synced with desk: 5 file(s) skipped: a: x; b: y; …',
        'error',
      ],
      [
        { postings_inserted: 1, provenance_updated: 2, disputes_created: 1, records_sync_error: 'too large', task_sync_error: 'gone' },
        'Synced with desk: Applications: 1 added, 0 updated, 0 deleted; Provenance: 2 updated; 1 fact dispute(s) created (see Facts > Disputes); Records sync: too large; Task sync: gone',
        'error',
      ],
    ];
    for (const [result, message, kind] of cases) {
      const toast = syncToast('desk', result);
      expect(toast.message).toBe(message);
      expect(toast.kind).toBe(kind);
      expect(toast.ms).toBe(kind === 'error' ? 8000 : undefined);
    }
  });

  it('lists what the last sync changed under the device, with conflicts highlighted and failures in red', () => {
    expect(texts({})).toEqual(['Up to date']);
    expect(texts({ tasks_inserted: ['t1', 't2'] })).toEqual(['Tasks: 2 added, 0 updated, 0 deleted']);
    expect(texts({ facts_status_changed: 1 })).toEqual(['Facts: 0 added, 0 updated, 0 deleted, 1 status changed']);
    const lines = resultLines({
      conflicts: ['n.md'],
      task_conflicts: ['t'],
      fact_conflicts: 1,
      disputes_created: 2,
      posting_conflicts: 1,
      failed: ['a: locked', 'b: gone'],
      records_sync_error: 'refused',
    });
    expect(lines).toEqual([
      { text: 'Files: 0 updated, 0 deleted, 1 conflict(s)', highlight: true },
      { text: 'Tasks: 0 added, 0 updated, 0 deleted, 1 conflict(s)', highlight: true },
      { text: 'Facts: 0 added, 0 updated, 0 deleted, 1 conflict(s) (2 dispute(s) created)', highlight: true },
      { text: 'Applications: 0 added, 0 updated, 0 deleted, 1 conflict(s)', highlight: true },
      { text: 'Files skipped: 2 (first: a: locked)', error: true, title: 'a: locked; b: gone' },
      { text: 'Records sync: refused', error: true },
    ]);
  });

  it('warns about the watched folders that do not sync', () => {
    expect(unsyncedFoldersWarning(0)).toBeNull();
    expect(unsyncedFoldersWarning(1)).toBe('1 other watched folder is not synced to your other devices');
    expect(unsyncedFoldersWarning(3)).toBe('3 other watched folders are not synced to your other devices');
  });
});
