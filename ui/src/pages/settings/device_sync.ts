// What the Multi-Device Sync card says about one sync with a device: the toast
// right after "Sync now" and the lines under "Last synced". A count or list the
// answer leaves out counts as 0 or empty.
import type { SyncSummary } from '../../api';

export function shortDeviceId(id: string): string {
  return id.length > 10 ? `${id.slice(0, 10)}…` : id;
}

const list = (r: SyncSummary, key: string): unknown[] => (Array.isArray(r[key]) ? (r[key] as unknown[]) : []);
const count = (r: SyncSummary, key: string): number => (typeof r[key] === 'number' ? (r[key] as number) : 0);
const text = (r: SyncSummary, key: string): string | null =>
  typeof r[key] === 'string' && r[key] !== '' ? (r[key] as string) : null;

function counts(r: SyncSummary) {
  return {
    downloaded: list(r, 'downloaded').length,
    deleted: list(r, 'deleted').length,
    conflicts: list(r, 'conflicts').length,
    failed: list(r, 'failed').map(String),
    tasksAdded: list(r, 'tasks_inserted').length,
    tasksUpdated: list(r, 'tasks_updated').length,
    tasksDeleted: list(r, 'tasks_deleted').length,
    taskConflicts: list(r, 'task_conflicts').length,
    factsAdded: count(r, 'facts_inserted'),
    factsUpdated: count(r, 'facts_updated'),
    factsDeleted: count(r, 'facts_deleted'),
    factsStatusChanged: count(r, 'facts_status_changed'),
    factConflicts: count(r, 'fact_conflicts'),
    disputes: count(r, 'disputes_created'),
    postingsAdded: count(r, 'postings_inserted'),
    postingsUpdated: count(r, 'postings_updated'),
    postingsDeleted: count(r, 'postings_deleted'),
    postingConflicts: count(r, 'posting_conflicts'),
    provenance: count(r, 'provenance_updated'),
    recordsError: text(r, 'records_sync_error'),
    taskError: text(r, 'task_sync_error'),
  };
}

export interface SyncToast {
  message: string;
  kind: 'success' | 'error';
  ms?: number;
}

export function syncToast(name: string, r: SyncSummary): SyncToast {
  const c = counts(r);
  const changes: string[] = [];
  if (c.downloaded > 0 || c.deleted > 0) changes.push(`Files: ${c.downloaded} updated, ${c.deleted} deleted`);
  if (c.tasksAdded + c.tasksUpdated + c.tasksDeleted > 0)
    changes.push(`Tasks: ${c.tasksAdded} added, ${c.tasksUpdated} updated, ${c.tasksDeleted} deleted`);
  if (c.factsAdded + c.factsUpdated + c.factsDeleted + c.factsStatusChanged > 0)
    changes.push(`Facts: ${c.factsAdded} added, ${c.factsUpdated} updated, ${c.factsDeleted} deleted`);
  if (c.postingsAdded + c.postingsUpdated + c.postingsDeleted > 0)
    changes.push(`Applications: ${c.postingsAdded} added, ${c.postingsUpdated} updated, ${c.postingsDeleted} deleted`);
  if (c.provenance > 0) changes.push(`Provenance: ${c.provenance} updated`);

  const issues: string[] = [];
  if (c.conflicts > 0) issues.push(`${c.conflicts} file conflict(s) — see ${list(r, 'conflict_backups').join(', ')}`);
  if (c.failed.length > 0)
    issues.push(`${c.failed.length} file(s) skipped: ${c.failed.slice(0, 2).join('; ')}${c.failed.length > 2 ? '; …' : ''}`);
  if (c.disputes > 0) issues.push(`${c.disputes} fact dispute(s) created (see Facts > Disputes)`);
  if (c.recordsError) issues.push(`Records sync: ${c.recordsError}`);
  if (c.taskError) issues.push(`Task sync: ${c.taskError}`);

  const head = `Synced with ${name}: `;
  if (issues.length > 0) {
    const done = changes.length > 0 ? `${changes.join('; ')}; ` : '';
    return { message: `${head}${done}${issues.join('; ')}`, kind: 'error', ms: 8000 };
  }
  if (changes.length > 0) return { message: `${head}${changes.join('; ')}.`, kind: 'success' };
  return { message: `${head}already up to date.`, kind: 'success' };
}

export interface ResultLine {
  text: string;
  highlight?: boolean;
  error?: boolean;
  title?: string;
}

export function resultLines(r: SyncSummary): ResultLine[] {
  const c = counts(r);
  const lines: ResultLine[] = [];
  const conflicts = (n: number) => (n > 0 ? `, ${n} conflict(s)` : '');
  if (c.downloaded > 0 || c.deleted > 0 || c.conflicts > 0)
    lines.push({
      text: `Files: ${c.downloaded} updated, ${c.deleted} deleted${conflicts(c.conflicts)}`,
      highlight: c.conflicts > 0,
    });
  if (c.tasksAdded + c.tasksUpdated + c.tasksDeleted + c.taskConflicts > 0)
    lines.push({
      text: `Tasks: ${c.tasksAdded} added, ${c.tasksUpdated} updated, ${c.tasksDeleted} deleted${conflicts(c.taskConflicts)}`,
      highlight: c.taskConflicts > 0,
    });
  if (c.factsAdded + c.factsUpdated + c.factsDeleted + c.factsStatusChanged + c.factConflicts + c.disputes > 0) {
    const status = c.factsStatusChanged > 0 ? `, ${c.factsStatusChanged} status changed` : '';
    const disputes = c.disputes > 0 ? ` (${c.disputes} dispute(s) created)` : '';
    lines.push({
      text: `Facts: ${c.factsAdded} added, ${c.factsUpdated} updated, ${c.factsDeleted} deleted${status}${conflicts(c.factConflicts)}${disputes}`,
      highlight: c.factConflicts > 0 || c.disputes > 0,
    });
  }
  if (c.postingsAdded + c.postingsUpdated + c.postingsDeleted + c.postingConflicts > 0)
    lines.push({
      text: `Applications: ${c.postingsAdded} added, ${c.postingsUpdated} updated, ${c.postingsDeleted} deleted${conflicts(c.postingConflicts)}`,
      highlight: c.postingConflicts > 0,
    });
  if (c.provenance > 0) lines.push({ text: `Provenance: ${c.provenance} updated` });
  if (c.failed.length > 0)
    lines.push({
      text: `Files skipped: ${c.failed.length} (first: ${c.failed[0]})`,
      error: true,
      title: c.failed.join('; '),
    });
  if (c.recordsError) lines.push({ text: `Records sync: ${c.recordsError}`, error: true });
  if (c.taskError) lines.push({ text: `Task sync: ${c.taskError}`, error: true });
  return lines.length > 0 ? lines : [{ text: 'Up to date' }];
}

// The warning over the other watched folders; null when only one is watched.
export function unsyncedFoldersWarning(others: number): string | null {
  if (others === 0) return null;
  return `${others === 1 ? '1 other watched folder is' : `${others} other watched folders are`} not synced to your other devices`;
}
