import { describe, expect, it } from 'vitest';
import type { Task } from '../../api';
import { editorValues, filterTasks, formFor, lastPage, rangeLine, shownProgress, sortTasks } from './tasks';

const task = (over: Partial<Task>): Task => ({
  id: 'task-1', title: 't', description: null, status: 'Active', due_date: null, priority: null, category: null,
  related_entities: [], expected_outcomes: [], linked_outcome_ids: [], created_at: '', updated_at: '', start_at: null,
  end_at: null, all_day: false, location: null, recurrence_rule: null, recurrence_parent_id: null,
  reminder_offset_minutes: null, origin: 'local', version: 0, claimed_by: null, claimed_at: null, ...over,
});

describe('paging', () => {
  it('shows the third page of 250 tasks as 201 to 250 and moves past-the-end pages back', () => {
    expect(rangeLine(2, 250, '', 0)).toBe('Showing 201–250 of 250 tasks');
    expect(rangeLine(0, 0, '', 0)).toBe('No tasks');
    expect(rangeLine(0, 5, ' ann ', 2)).toBe('Showing 1–5 of 5 tasks · Search filters this page (2 matches)');
    expect(lastPage(250)).toBe(2);
    expect(lastPage(200)).toBe(1);
    expect(lastPage(0)).toBe(0);
  });
});

describe('filter and sort', () => {
  const tasks = [
    task({ id: 'a', title: 'Call Ann', due_date: '2025-03-01', priority: 'low' }),
    task({ id: 'b', title: 'Budget', description: 'for ANN', due_date: null, priority: 'high' }),
    task({ id: 'c', title: 'Zoo', category: 'annual', due_date: '2025-01-01' }),
    task({ id: 'd', title: 'Other', due_date: '2025-02-01' }),
  ];
  it('matches title, description or category, case-insensitively, on the trimmed text', () => {
    expect(filterTasks(tasks, '  ann ').map((t) => t.id)).toEqual(['a', 'b', 'c']);
    expect(filterTasks(tasks, '   ').length).toBe(4);
  });
  it('puts tasks without a due date last ascending and first descending', () => {
    expect(sortTasks(tasks, { column: 'due', descending: false }).map((t) => t.id)).toEqual(['c', 'd', 'a', 'b']);
    expect(sortTasks(tasks, { column: 'due', descending: true }).map((t) => t.id)).toEqual(['b', 'a', 'd', 'c']);
    expect(sortTasks(tasks, { column: 'priority', descending: false }).map((t) => t.id)).toEqual(['c', 'd', 'b', 'a']);
  });
});

describe('editor', () => {
  it('opens an unusual rule as "Does not repeat" and shows stored times as input values', () => {
    const form = formFor(task({ recurrence_rule: 'FREQ=WEEKLY;BYDAY=MO', start_at: '2025-03-01 09:30:00' }));
    expect(form.rule).toBe('');
    expect(form.timed).toBe(true);
    expect(form.startAt).toBe('2025-03-01T09:30');
    expect(formFor(task({ recurrence_rule: 'FREQ=WEEKLY' })).rule).toBe('FREQ=WEEKLY');
  });
  it('sends a due date and no times once the time box is unticked', () => {
    const form = { ...formFor(null), title: '  Plan  ', startAt: '2025-03-01T09:30', dueDate: '2025-03-02', timed: false };
    const values = editorValues(form);
    expect(values.title).toBe('Plan');
    expect(values.due_date).toBe('2025-03-02');
    expect(values.startAt).toBeUndefined();
    expect(values.allDay).toBe(false);
    expect(values.priority).toBe('medium');
  });
});

describe('task progress', () => {
  it.each([
    ['Completed', 0, 100],
    ['Completed', undefined, 100],
    ['Active', 50, 50],
    ['Active', 250, 100],
    ['Blocked', undefined, 0],
  ] as const)('a %s task with %j %% of its outcomes shows %i %%', (status, pct, shown) => {
    expect(shownProgress(status, pct)).toBe(shown);
  });
});
