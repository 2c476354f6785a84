// Applications: the jobs the user is going after, the documents agents wrote
// for each, and where each stands.
import { useState } from 'react';
import type { JobPosting } from '../../api';
import { usePostings } from '../../shell/queries';
import { useAppState } from '../../shell/store';
import { filterPostings, STATUSES, statusCounts, type StatusFilter } from './applications';
import { PostingCard, type CheckState } from './PostingCard';
import { PostingEditor } from './PostingEditor';
import './jobs.css';

type Editing = { posting: JobPosting | null } | null;

export function ApplicationsPage() {
  const postings = usePostings();
  const searchText = useAppState((s) => s.searchText);
  const [status, setStatus] = useState<StatusFilter>('All');
  const [editing, setEditing] = useState<Editing>(null);
  // Check results stay under their documents while the page is shown.
  const [checks, setChecks] = useState<Record<string, CheckState>>({});
  const setCheck = (key: string, state: CheckState) => setChecks((c) => ({ ...c, [key]: state }));

  const all = postings.data ?? [];
  const counts = statusCounts(all);
  const shown = filterPostings(all, status, searchText);
  return (
    <section className="applications">
      <div className="page-head">
        <div>
          <h2>Applications</h2>
          <p className="muted">
            The jobs you’re going after, the résumés and letters written for each, and where each stands. Agents save
            postings here and link the documents they produce.
          </p>
        </div>
        <div className="head-actions">
          <button onClick={() => void postings.refetch()}>Refresh</button>
          <button className="primary" onClick={() => setEditing({ posting: null })}>
            + Add posting
          </button>
        </div>
      </div>
      <div className="status-chips">
        {(['All', ...STATUSES] as StatusFilter[]).map((s) => (
          <button key={s} className={s === status ? 'chip active' : 'chip'} aria-pressed={s === status} onClick={() => setStatus(s)}>
            {s} ({counts[s]})
          </button>
        ))}
      </div>
      {shown.length === 0 ? (
        <div className="empty">
          <h3>{all.length === 0 ? 'No job postings yet' : 'Nothing matches'}</h3>
          <p className="muted">
            Paste a posting to an agent and ask it to write your résumé for it (it will save the posting here), or add one
            yourself with + Add posting.
          </p>
        </div>
      ) : (
        shown.map((p) => (
          <PostingCard key={p.id} posting={p} checks={checks} setCheck={setCheck} onEdit={(full) => setEditing({ posting: full })} />
        ))
      )}
      {editing && <PostingEditor posting={editing.posting} onClose={() => setEditing(null)} />}
    </section>
  );
}
