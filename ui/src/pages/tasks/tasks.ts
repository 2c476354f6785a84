// The Tasks page's rules: paging, the line above the table, the top-bar filter, sorting and the
// editor's values.
import type { QueryClient } from '@tanstack/react-query';
import type { Task, TaskEditorValues } from '../../api';
import { invalidateKeys, TASK_KEYS } from '../../shell/cache';

export const PAGE_SIZE = 100;
export const STATUSES = ['Active', 'Completed', 'Blocked', 'Deferred', 'Cancelled'] as const;
export const PRIORITIES = ['critical', 'high', 'medium', 'low'] as const;
export const STATUS_COLOURS: Record<string, string> = {
  Active: 'blue',
  Completed: 'green',
  Blocked: 'red',
  Deferred: 'orange',
  Cancelled: 'grey',
};

export const priorityLabel = (p: string) => p.charAt(0).toUpperCase() + p.slice(1);

export function lastPage(total: number): number {
  return Math.max(0, Math.ceil(total / PAGE_SIZE) - 1);
}

export function pageCount(total: number): number {
  return Math.ceil(total / PAGE_SIZE);
}

export function rangeLine(page: number, total: number, searchText: string, matches: number): string {
  if (total === 0) return 'No tasks';
  const line = `Showing ${page * PAGE_SIZE + 1}–${Math.min((page + 1) * PAGE_SIZE, total)} of ${total} tasks`;
  return searchText.trim() ? `${line} · Search filters this page (${matches} matches)` : line;
}

// The top-bar filter applies to the tasks of the page shown.
export function filterTasks<T extends Pick<Task, 'title' | 'description' | 'category'>>(tasks: readonly T[], text: string): T[] {
  const needle = text.trim().toLowerCase();
  if (!needle) return [...tasks];
  return tasks.filter((t) =>
    [t.title, t.description, t.category].some((v) => (v ?? '').toLowerCase().includes(needle)),
  );
}

export type SortColumn = 'title' | 'status' | 'priority' | 'due';
export interface SortState {
  column: SortColumn;
  descending: boolean;
}

export function nextSort(current: SortState, column: SortColumn): SortState {
  return current.column === column ? { column, descending: !current.descending } : { column, descending: false };
}

type Sortable = Pick<Task, 'title' | 'status' | 'priority' | 'due_date'>;

export function sortTasks<T extends Sortable>(tasks: readonly T[], sort: SortState): T[] {
  const key = (t: T): string => {
    switch (sort.column) {
      case 'title':
        return t.title;
      case 'status':
        return t.status;
      case 'priority':
        return t.priority ?? '';
      default:
        return t.due_date ?? '9999-12-31';
    }
  };
  const compare = (a: T, b: T) =>
    sort.column === 'due' ? (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0) : key(a).localeCompare(key(b));
  return [...tasks].sort((a, b) => (sort.descending ? -compare(a, b) : compare(a, b)));
}

// A stored time as a date-time input value: its first 16 characters, the first blank as "T".
export function storedTimeInput(value: string | null | undefined): string {
  return (value ?? '').slice(0, 16).replace(' ', 'T');
}

export const REPEATS = [
  { label: 'Does not repeat', rule: '' },
  { label: 'Daily', rule: 'FREQ=DAILY' },
  { label: 'Weekly', rule: 'FREQ=WEEKLY' },
  { label: 'Monthly', rule: 'FREQ=MONTHLY' },
] as const;

// Any rule but the three simple ones opens as "Does not repeat".
export function repeatChoice(rule: string | null | undefined): string {
  return REPEATS.some((r) => r.rule === rule) ? (rule as string) : '';
}

export interface EditorForm {
  title: string;
  description: string;
  timed: boolean;
  dueDate: string;
  allDay: boolean;
  startAt: string;
  endAt: string;
  priority: string;
  location: string;
  category: string;
  rule: string;
}

export function formFor(task: Task | null): EditorForm {
  const timed = !!task?.start_at;
  const allDay = !!task?.all_day;
  const cut = (v: string | null | undefined) => (allDay ? (v ?? '').slice(0, 10) : storedTimeInput(v));
  return {
    title: task?.title ?? '',
    description: task?.description ?? '',
    timed,
    dueDate: (task?.due_date ?? '').slice(0, 10),
    allDay,
    startAt: cut(task?.start_at),
    endAt: cut(task?.end_at),
    priority: task?.priority ?? 'medium',
    location: task?.location ?? '',
    category: task?.category ?? '',
    rule: repeatChoice(task?.recurrence_rule),
  };
}

// What a save sends: trimmed texts, the due date only without a time, the times only with one.
export function editorValues(form: EditorForm): TaskEditorValues {
  const trimmed = (v: string) => v.trim() || undefined;
  return {
    title: form.title.trim(),
    description: trimmed(form.description),
    priority: form.priority,
    category: trimmed(form.category),
    due_date: form.timed ? undefined : form.dueDate || undefined,
    startAt: form.timed ? form.startAt || undefined : undefined,
    endAt: form.timed ? form.endAt || undefined : undefined,
    allDay: form.timed ? form.allDay : false,
    location: trimmed(form.location),
    recurrenceRule: form.rule || undefined,
  };
}

export function categorySuggestions(tasks: readonly Pick<Task, 'category'>[]): string[] {
  return [...new Set(tasks.map((t) => (t.category ?? '').trim()).filter((c) => c))].sort();
}

// The panel's progress: outcomes against the expected ones, and a completed
// task done whatever its outcomes say (0 % read as nothing done).
export function shownProgress(status: string | undefined, percentage: number | undefined): number {
  if (status === 'Completed') return 100;
  return Math.max(0, Math.min(100, percentage ?? 0));
}

// The panel's next actions: the store suggests working on a task from its outcomes alone; a
// completed or cancelled task has nothing left to do.
export function shownNextActions(status: string | undefined, actions: readonly string[] | undefined): string[] {
  if (status === 'Completed' || status === 'Cancelled') return [];
  return [...(actions ?? [])];
}

// The editor's and the detail panel's writes. Whatever the outcome, everything that shows tasks is
// read again: the task list, and the Knowledge Graph and Dashboard, where every task is an item.
export async function writeTask<T>(client: QueryClient, write: () => Promise<T>): Promise<T> {
  try {
    return await write();
  } finally {
    invalidateKeys(client, TASK_KEYS);
  }
}
