// Tasks: what the user and connected agents are tracking, 100 to a page, filtered by status; a
// side panel shows one task and a modal creates and edits tasks.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { type Task } from '../../api';
import { taskPageQuery } from '../../shell/queries';
import { useAppState } from '../../shell/store';
import { StatusBadge } from './StatusBadge';
import { TaskDetail } from './TaskDetail';
import { TaskEditor } from './TaskEditor';
import {
  filterTasks,
  lastPage,
  nextSort,
  PAGE_SIZE,
  pageCount,
  priorityLabel,
  rangeLine,
  sortTasks,
  STATUSES,
  type SortColumn,
  type SortState,
} from './tasks';
import './tasks.css';

export function TasksPage() {
  const [status, setStatus] = useState<string | null>(null);
  const [page, setPage] = useState(0);
  const [sort, setSort] = useState<SortState>({ column: 'due', descending: false });
  const [openId, setOpenId] = useState<string | null>(null);
  const [editing, setEditing] = useState<Task | 'new' | null>(null);
  const searchText = useAppState((s) => s.searchText);
  const tasks = useQuery(taskPageQuery(status, page * PAGE_SIZE, PAGE_SIZE));
  const total = tasks.data?.total ?? 0;
  // A page left beyond the last one (tasks were deleted) moves back to the last.
  useEffect(() => {
    if (tasks.data && page > lastPage(tasks.data.total)) setPage(lastPage(tasks.data.total));
  }, [tasks.data, page]);

  const onPage = tasks.data?.tasks ?? [];
  const matching = filterTasks(onPage, searchText);
  const shown = sortTasks(matching, sort);
  const pages = pageCount(total);
  const header = (column: SortColumn, label: string) => (
    <th>
      <button className="link" onClick={() => setSort(nextSort(sort, column))}>
        {label}
        {sort.column === column ? (sort.descending ? ' ▼' : ' ▲') : ''}
      </button>
    </th>
  );
  return (
    <section className="tasks-page">
      <div className="page-head">
        <div>
          <h2>Tasks</h2>
          <p className="muted">
            Things you or a connected agent are tracking — research, outreach, follow-ups. Click a row for details and
            outcomes.
          </p>
        </div>
        <div className="head-actions">
          <button onClick={() => void tasks.refetch()}>Refresh</button>
          <button className="primary" onClick={() => setEditing('new')}>
            + New Task
          </button>
        </div>
      </div>
      <div className="chips" role="tablist">
        {[null, ...STATUSES].map((s) => (
          <button
            key={s ?? 'All'}
            className={s === status ? 'chip-button active' : 'chip-button'}
            onClick={() => {
              setStatus(s);
              setPage(0);
            }}
          >
            {s ?? 'All'}
          </button>
        ))}
      </div>
      <p className="muted" data-testid="tasks-range">
        {rangeLine(page, total, searchText, matching.length)}
      </p>
      {tasks.isSuccess && onPage.length === 0 ? (
        <div className="empty">
          <h3>{status ? `No ${status} tasks` : 'No tasks yet'}</h3>
          <p>
            Tasks appear here once a connected agent calls create_task — for example when tracking follow-ups,
            research, or outreach that spans multiple sessions.
          </p>
        </div>
      ) : onPage.length > 0 && shown.length === 0 ? (
        <p className="muted">No tasks match your search filter.</p>
      ) : (
        <table className="table">
          <thead>
            <tr>
              {header('title', 'Title')}
              {header('status', 'Status')}
              {header('priority', 'Priority')}
              {header('due', 'Due')}
              <th>Category</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((t) => (
              <tr key={t.id} className="clickable" data-testid="task-row" onClick={() => setOpenId(t.id)}>
                <td>{t.title}</td>
                <td>
                  <StatusBadge status={t.status} />
                </td>
                <td>{t.priority ? priorityLabel(t.priority) : '—'}</td>
                <td>{t.due_date ?? '—'}</td>
                <td>{t.category ?? '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="pager">
        <button disabled={page === 0} onClick={() => setPage(page - 1)}>
          Previous
        </button>
        <span>
          Page {pages === 0 ? 0 : page + 1} of {pages}
        </span>
        <button disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>
          Next
        </button>
      </div>
      {openId && (
        <TaskDetail
          taskId={openId}
          onClose={() => setOpenId(null)}
          onEdit={(task) => setEditing(task)}
        />
      )}
      {editing && <TaskEditor task={editing === 'new' ? null : editing} onClose={() => setEditing(null)} />}
    </section>
  );
}
