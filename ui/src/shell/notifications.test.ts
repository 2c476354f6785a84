import { describe, expect, it } from 'vitest';
import { MAX_NOTIFICATIONS, pushNotification, type NotificationEntry } from './notifications';

const at = (seconds: number) => new Date(Date.UTC(2026, 0, 1, 12, 0, seconds)).toISOString();

describe('pushNotification', () => {
  it('folds a repeated agent notice within a minute into one unread entry with a count', () => {
    let list: NotificationEntry[] = pushNotification([], { group: 'agent', title: 'Saved', detail: 'a', timestamp: at(0) });
    list = list.map((n) => ({ ...n, read: true }));
    list = pushNotification(list, { group: 'agent', title: 'Saved', detail: 'b', timestamp: at(30) });
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ count: 2, detail: 'b', timestamp: at(30), read: false });
  });

  it.each([
    ['90 s apart', { group: 'agent', title: 'Saved', timestamp: at(90) }],
    ['another title', { group: 'agent', title: 'Other', timestamp: at(10) }],
    ['another group', { group: 'system', title: 'Saved', timestamp: at(10) }],
  ] as const)('keeps separate entries when %s', (_name, next) => {
    const first = pushNotification([], { group: 'agent', title: 'Saved', timestamp: at(0) });
    const list = pushNotification(first, next);
    expect(list).toHaveLength(2);
    expect(list[0]).toMatchObject({ title: next.title, count: 1 });
  });

  it('does not fold ingestion notices and keeps the newest 200', () => {
    let list: NotificationEntry[] = [];
    for (let i = 0; i < MAX_NOTIFICATIONS + 5; i += 1) {
      list = pushNotification(list, { group: 'ingestion', title: 'Failed to index a.md', timestamp: at(0) });
    }
    expect(list).toHaveLength(MAX_NOTIFICATIONS);
    expect(new Set(list.map((n) => n.id)).size).toBe(MAX_NOTIFICATIONS);
  });
});
