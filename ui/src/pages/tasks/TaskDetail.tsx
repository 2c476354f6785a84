// The side panel of one task: its fields, progress, status buttons, outcomes and next actions.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, type Task } from '../../api';
import { keys } from '../../shell/cache';
import { store } from '../../shell/store';
import { StatusBadge } from './StatusBadge';
import { priorityLabel, shownNextActions, shownProgress, STATUSES, writeTask } from './tasks';

interface Outcome {
  id?: string;
  title?: string;
  date?: string;
  outcome_type?: string;
  description?: string | null;
}

interface Context {
  task: Task;
  progress_percentage?: number;
  outcomes?: Outcome[];
  next_actions?: string[];
}

function when(task: Task): [string, string] {
  if (task.start_at) {
    const end = task.end_at ? ` → ${task.end_at}` : '';
    return ['When', `${task.start_at}${end}${task.all_day ? ' (all day)' : ''}`];
  }
  return ['Due', task.due_date ?? 'Not set'];
}

export function TaskDetail({ taskId, onClose, onEdit }: { taskId: string; onClose: () => void; onEdit: (t: Task) => void }) {
  const client = useQueryClient();
  const [changing, setChanging] = useState(false);
  const context = useQuery({
    queryKey: keys.taskContext(taskId),
    queryFn: () => api.getTaskContext(taskId) as Promise<unknown> as Promise<Context>,
  });

  async function changeStatus(status: string) {
    setChanging(true);
    try {
      await writeTask(client, () => api.updateTaskStatus(taskId, status));
      store.showToast(`Task marked ${status}.`, 'success');
    } catch (e) {
      store.showToast(`Failed to update task status: ${(e as Error).message}`, 'error');
    } finally {
      setChanging(false);
    }
  }

  async function remove(task: Task) {
    const yes = await store.ask(
      'Delete task?',
      `Delete "${task.title}" and all its linked outcomes? This can't be undone.`,
      'Delete',
      'Cancel',
    );
    if (!yes) return;
    try {
      await writeTask(client, () => api.deleteTask(taskId));
      store.showToast('Task deleted.', 'success');
      onClose();
    } catch (e) {
      store.showToast(`Failed to delete task: ${(e as Error).message}`, 'error');
    }
  }

  const data = context.data;
  const task = data?.task;
  const nextActions = shownNextActions(task?.status, data?.next_actions);
  return (
    <aside className="task-panel" role="dialog" aria-label="Task details">
      {context.isLoading ? (
        <p className="muted">Loading task…</p>
      ) : !task ? (
        <>
          <button className="icon-button close" onClick={onClose} aria-label="Close">
            ✕
          </button>
          <p className="muted">Task not found.</p>
        </>
      ) : (
        <>
          <div className="panel-head">
            <div>
              <h3 data-testid="task-panel-title">{task.title}</h3>
              <span className="muted">{task.category ?? 'general'}</span>
            </div>
            <div className="head-actions">
              <button onClick={() => onEdit(task)}>Edit</button>
              <button className="danger" onClick={() => void remove(task)}>
                Delete
              </button>
              <button className="icon-button" onClick={onClose} aria-label="Close">
                ✕
              </button>
            </div>
          </div>
          <p className="mono small">{task.id}</p>
          {task.description && <p className="pre">{task.description}</p>}
          <dl className="task-fields">
            <dt>{when(task)[0]}</dt>
            <dd>{when(task)[1]}</dd>
            <dt>Priority</dt>
            <dd>{priorityLabel(task.priority ?? 'medium')}</dd>
            {task.location && (
              <>
                <dt>Location</dt>
                <dd>{task.location}</dd>
              </>
            )}
            {task.claimed_by && (
              <>
                <dt>Claimed by</dt>
                <dd data-testid="task-claimed-by">{task.claimed_by}</dd>
              </>
            )}
          </dl>
          {task.recurrence_rule ? (
            <p className="muted">Repeats: {task.recurrence_rule}</p>
          ) : task.recurrence_parent_id ? (
            <p className="muted">Part of a recurring series.</p>
          ) : null}
          {task.origin && task.origin !== 'local' && <span className="badge">Synced from {task.origin}</span>}
          <h4>Progress</h4>
          <div className="progress-line">
            <span data-testid="task-progress">{shownProgress(task.status, data.progress_percentage)}%</span>
            <div className="progress">
              <div style={{ width: `${shownProgress(task.status, data.progress_percentage)}%` }} />
            </div>
          </div>
          <h4>Change status</h4>
          <div className="chips">
            {STATUSES.map((s) => (
              <button
                key={s}
                className={s === task.status ? 'chip-button active' : 'chip-button'}
                disabled={changing || s === task.status}
                onClick={() => void changeStatus(s)}
              >
                {s}
              </button>
            ))}
          </div>
          <p>
            <StatusBadge status={task.status} />
          </p>
          <h4>Outcomes ({data.outcomes?.length ?? 0})</h4>
          {(data.outcomes ?? []).length === 0 ? (
            <p className="muted">No outcomes linked yet.</p>
          ) : (
            (data.outcomes ?? []).map((o, i) => (
              <div key={o.id ?? i} className="outcome">
                <strong>{o.title}</strong> <span className="muted">{o.date}</span>{' '}
                <span className="badge">{o.outcome_type}</span>
                {o.description && <p className="pre">{o.description}</p>}
              </div>
            ))
          )}
          {nextActions.length > 0 && (
            <>
              <h4>Next actions</h4>
              <ul>
                {nextActions.map((a) => (
                  <li key={a}>{a}</li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </aside>
  );
}
