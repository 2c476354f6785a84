// The in-memory notification list: newest first, at most 200 entries; repeated
// agent notices within a minute fold into one entry with a count.

export type NotificationGroup = 'agent' | 'ingestion' | 'system';

export interface NotificationEntry {
  id: string;
  group: NotificationGroup;
  title: string;
  detail?: string;
  timestamp: string;
  read: boolean;
  count: number;
}

export const MAX_NOTIFICATIONS = 200;
const FOLD_WINDOW_MS = 60_000;

let counter = 0;
export function notificationId(now: number = Date.now()): string {
  counter += 1;
  return `notif-${now}-${counter}`;
}

export function pushNotification(
  list: readonly NotificationEntry[],
  entry: Omit<NotificationEntry, 'id' | 'read' | 'count'> & Partial<Pick<NotificationEntry, 'id'>>,
): NotificationEntry[] {
  const newest = list[0];
  if (
    entry.group === 'agent' &&
    newest !== undefined &&
    newest.group === 'agent' &&
    newest.title === entry.title &&
    Date.parse(entry.timestamp) - Date.parse(newest.timestamp) < FOLD_WINDOW_MS
  ) {
    const folded: NotificationEntry = {
      ...newest,
      timestamp: entry.timestamp,
      detail: entry.detail,
      read: false,
      count: newest.count + 1,
    };
    return [folded, ...list.slice(1)];
  }
  const added: NotificationEntry = { id: entry.id ?? notificationId(), ...entry, read: false, count: 1 };
  return [added, ...list].slice(0, MAX_NOTIFICATIONS);
}

export const GROUP_LABELS: Record<NotificationGroup, string> = {
  agent: 'Agent',
  ingestion: 'Files',
  system: 'System',
};
