import { afterEach, describe, expect, it, vi } from 'vitest';
import { QueryObserver } from '@tanstack/react-query';
import { api, type Task } from '../../api';
import { createQueryClient } from '../../shell/cache';
import { taskPageQuery } from '../../shell/queries';
import {
  editorValues,
  filterTasks,
  formFor,
  lastPage,
  rangeLine,
  shownNextActions,
  shownProgress,
  sortTasks,
  writeTask,
} from './tasks';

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

  it.each([
    ['Completed', ['Continue progress on task'], []],
    ['Cancelled', ['Begin working on task'], []],
    ['Active', ['Continue progress on task'], ['Continue progress on task']],
    ['Blocked', ['Begin working on task'], ['Begin working on task']],
    ['Active', undefined, []],
  ] as const)('a %s task offering %j shows %j as next actions', (status, actions, shown) => {
    expect(shownNextActions(status, actions)).toEqual(shown);
  });
});

describe('task writes', () => {
  afterEach(() => vi.unstubAllGlobals());

  // A program that keeps each task as a graph item too, as the store does.
  function fakeProgram() {
    const tasks: Task[] = [task({ id: 'tasks/old', title: 'Old' })];
    const entities = () => [
      { entity_id: 'profile-default', entity_type: 'User_Profile', display_name: 'Me' },
      ...tasks.map((t) => ({ entity_id: t.id, entity_type: 'Task', display_name: t.title })),
    ];
    const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
      get_entities: () => entities(),
      get_knowledge_graph_data: () => [],
      get_graph_health: () => ({ orphan_entity_count: entities().length }),
      get_tasks: () => ({ tasks: tasks.filter((t) => t.status === 'Active'), total: tasks.filter((t) => t.status === 'Active').length }),
      create_task: (a) => {
        const made = task({ id: 'tasks/new', title: String((a.input as { title: string }).title) });
        tasks.push(made);
        return made;
      },
      update_task: (a) => {
        const t = tasks.find((x) => x.id === a.taskId)!;
        t.title = String((a.input as { title: string }).title);
        return t;
      },
      update_task_status: (a) => {
        const t = tasks.find((x) => x.id === a.taskId)!;
        t.status = String(a.status);
        return t;
      },
      delete_task: (a) => {
        tasks.splice(tasks.findIndex((x) => x.id === a.taskId), 1);
        return null;
      },
    };
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      const { cmd, args } = JSON.parse(String(init.body)) as { cmd: string; args: Record<string, unknown> };
      return new Response(JSON.stringify({ ok: true, value: answers[cmd](args) }), { status: 200 });
    });
  }

  it.each([
    ['creating', () => api.createTask({ title: 'New' }), ['Me', 'Old', 'New'], 3, 2],
    ['renaming', () => api.updateTask('tasks/old', { title: 'Renamed' }), ['Me', 'Renamed'], 2, 1],
    ['completing', () => api.updateTaskStatus('tasks/old', 'Completed'), ['Me', 'Old'], 2, 0],
    ['deleting', () => api.deleteTask('tasks/old'), ['Me'], 1, 0],
  ] as const)('%s a task shows on the Knowledge Graph and the Dashboard', async (_, write, names, orphans, active) => {
    fakeProgram();
    const client = createQueryClient();
    // What the Knowledge Graph page and the Dashboard hold while the Tasks page is shown.
    const observers = [
      new QueryObserver(client, { queryKey: ['entities'], queryFn: api.getEntities }),
      new QueryObserver(client, { queryKey: ['graph'], queryFn: api.getKnowledgeGraphData }),
      new QueryObserver(client, { queryKey: ['graph', 'health'], queryFn: api.getGraphHealth }),
      new QueryObserver(client, taskPageQuery('Active', 0, 1)),
    ];
    const stops = observers.map((o) => o.subscribe(() => undefined));
    await vi.waitFor(() => expect(observers.every((o) => o.getCurrentResult().isSuccess)).toBe(true));

    await writeTask(client, write);

    const entities = () => observers[0].getCurrentResult().data as { display_name: string }[];
    await vi.waitFor(() => {
      expect(entities().map((e) => e.display_name)).toEqual(names);
      expect((observers[2].getCurrentResult().data as { orphan_entity_count: number }).orphan_entity_count).toBe(orphans);
      expect((observers[3].getCurrentResult().data as { total: number }).total).toBe(active);
    });
    stops.forEach((stop) => stop());
  });
});
