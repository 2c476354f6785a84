// The modal that creates a task or edits one.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, type Task } from '../../api';
import { useEscape } from '../../shell/escape';
import { taskPageQuery } from '../../shell/queries';
import { store } from '../../shell/store';
import {
  categorySuggestions,
  editorValues,
  formFor,
  PRIORITIES,
  priorityLabel,
  REPEATS,
  writeTask,
  type EditorForm,
} from './tasks';

export function TaskEditor({ task, onClose }: { task: Task | null; onClose: () => void }) {
  const client = useQueryClient();
  const [form, setForm] = useState<EditorForm>(() => formFor(task));
  const [saving, setSaving] = useState(false);
  useEscape(onClose, !saving);
  const firstPage = useQuery(taskPageQuery(null, 0, 100));
  const set = (patch: Partial<EditorForm>) => setForm((f) => ({ ...f, ...patch }));
  const timeType = form.allDay ? 'date' : 'datetime-local';

  async function save() {
    setSaving(true);
    try {
      const values = editorValues(form);
      await writeTask(client, () => (task ? api.updateTask(task.id, values) : api.createTask(values)));
      store.showToast(task ? 'Task updated.' : 'Task created.', 'success');
      onClose();
    } catch (e) {
      store.showToast(`Failed to save task: ${(e as Error).message}`, 'error');
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="modal-backdrop">
      <div className="modal task-editor" role="dialog" aria-label={task ? 'Edit task' : 'New task'}>
        <h3>{task ? 'Edit task' : 'New task'}</h3>
        <label>
          Title
          <input value={form.title} onChange={(e) => set({ title: e.target.value })} required />
        </label>
        <label>
          Description
          <textarea
            value={form.description}
            placeholder="What needs to happen"
            onChange={(e) => set({ description: e.target.value })}
          />
        </label>
        <label className="inline">
          <input type="checkbox" checked={form.timed} onChange={(e) => set({ timed: e.target.checked })} />
          This has a specific time (rather than just a due date)
        </label>
        {form.timed ? (
          <>
            <label className="inline">
              <input type="checkbox" checked={form.allDay} onChange={(e) => set({ allDay: e.target.checked })} />
              All day
            </label>
            <label>
              Start
              <input type={timeType} value={form.startAt} onChange={(e) => set({ startAt: e.target.value })} />
            </label>
            <label>
              End
              <input type={timeType} value={form.endAt} onChange={(e) => set({ endAt: e.target.value })} />
            </label>
          </>
        ) : (
          <label>
            Due date
            <input type="date" value={form.dueDate} onChange={(e) => set({ dueDate: e.target.value })} />
          </label>
        )}
        <label>
          Priority
          <select value={form.priority} onChange={(e) => set({ priority: e.target.value })}>
            {PRIORITIES.map((p) => (
              <option key={p} value={p}>
                {priorityLabel(p)}
              </option>
            ))}
          </select>
        </label>
        <label>
          Location
          <input value={form.location} placeholder="Optional" onChange={(e) => set({ location: e.target.value })} />
        </label>
        <label>
          Category
          <input list="task-categories" value={form.category} onChange={(e) => set({ category: e.target.value })} />
          <datalist id="task-categories">
            {categorySuggestions(firstPage.data?.tasks ?? []).map((c) => (
              <option key={c} value={c} />
            ))}
          </datalist>
        </label>
        {task?.recurrence_parent_id ? (
          <p className="muted">Part of a recurring series — edit the series template to change its schedule.</p>
        ) : (
          <label>
            Repeats
            <select value={form.rule} onChange={(e) => set({ rule: e.target.value })}>
              {REPEATS.map((r) => (
                <option key={r.label} value={r.rule}>
                  {r.label}
                </option>
              ))}
            </select>
            {form.rule && (
              <span className="muted small">
                Each occurrence becomes its own task — completing or missing one never affects another.
              </span>
            )}
          </label>
        )}
        <div className="modal-actions">
          <button className="primary" disabled={saving || !form.title.trim()} onClick={() => void save()}>
            {saving ? 'Saving…' : task ? 'Save changes' : 'Create task'}
          </button>
          <button disabled={saving} onClick={onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
