// Tasks: the list, one task's context, and the task editor's writes.
import { invokeCommand } from './client';

export interface Task {
  id: string;
  title: string;
  description: string | null;
  status: string;
  due_date: string | null;
  priority: string | null;
  category: string | null;
  related_entities: string[];
  expected_outcomes: string[];
  linked_outcome_ids: string[];
  created_at: string;
  updated_at: string;
  start_at: string | null;
  end_at: string | null;
  all_day: boolean;
  location: string | null;
  recurrence_rule: string | null;
  recurrence_parent_id: string | null;
  reminder_offset_minutes: number | null;
  origin: string;
  version: number;
  claimed_by: string | null;
  claimed_at: string | null;
}

export interface TaskPage {
  tasks: Task[];
  total: number;
  limit?: number;
  offset?: number;
}

export type TaskContext = Record<string, unknown>;

// The task editor's values; empty texts travel as null.
export interface TaskEditorValues {
  title: string;
  description?: string;
  due_date?: string;
  priority?: string;
  category?: string;
  startAt?: string;
  endAt?: string;
  allDay?: boolean;
  location?: string;
  recurrenceRule?: string;
}

export function taskFieldsInput(t: TaskEditorValues) {
  const orNull = (v: string | undefined) => (v ? v : null);
  return {
    title: t.title,
    description: orNull(t.description),
    dueDate: orNull(t.due_date),
    priority: orNull(t.priority),
    category: orNull(t.category),
    startAt: orNull(t.startAt),
    endAt: orNull(t.endAt),
    allDay: t.allDay ?? false,
    location: orNull(t.location),
    recurrenceRule: orNull(t.recurrenceRule),
  };
}

export const tasksApi = {
  getTasks: (status: string | null = null, offset = 0, limit = 100) =>
    invokeCommand<TaskPage>('get_tasks', { status, offset, limit }),
  getTaskContext: (taskId: string) => invokeCommand<TaskContext>('get_task_context', { taskId }),
  createTask: (task: TaskEditorValues) => invokeCommand<Task>('create_task', { input: taskFieldsInput(task) }),
  updateTask: (taskId: string, task: TaskEditorValues) =>
    invokeCommand<Task>('update_task', { taskId, input: taskFieldsInput(task) }),
  updateTaskStatus: (taskId: string, status: string) => invokeCommand<Task>('update_task_status', { taskId, status }),
  deleteTask: (taskId: string) => invokeCommand<null>('delete_task', { taskId }),
  startRecurrenceMaintenance: () => invokeCommand<string>('start_recurrence_maintenance'),
};
