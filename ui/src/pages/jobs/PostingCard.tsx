// One posting: its heading, status selector, text, actions and the documents
// agents wrote for it.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { api, type FactCheck, type JobPosting, type PostingDocument } from '../../api';
import { keys } from '../../shell/cache';
import { errorText } from '../../ipc';
import { fileName } from '../../shell/excerpt';
import { store } from '../../shell/store';
import {
  checkHeadline,
  documentLine,
  issueLine,
  savedBy,
  shownDate,
  STATUSES,
} from './applications';

export type CheckState = { running: true } | { running: false; result?: FactCheck; error?: string };

interface Props {
  posting: JobPosting;
  checks: Record<string, CheckState>;
  setCheck: (key: string, state: CheckState) => void;
  onEdit: (posting: JobPosting) => void;
}

const updateFailed = (e: unknown) => store.showToast(`Couldn’t update the posting: ${errorText(e)}`, 'error');

function CheckOutcome({ state }: { state: CheckState | undefined }) {
  if (!state || state.running) return null;
  if (state.error !== undefined) return <p className="check-error">{state.error}</p>;
  const result = state.result;
  if (!result) return null;
  return (
    <div className="check-result">
      <p className={result.ok ? 'check-ok' : 'check-warn'}>{checkHeadline(result)}</p>
      {!result.ok &&
        result.issues.map((issue, i) => (
          <p key={i} className={issue.severity === 'error' ? 'check-error' : 'check-warn'}>
            {issueLine(issue)}
          </p>
        ))}
    </div>
  );
}

function DocumentRow({ posting, doc, checks, setCheck }: { posting: JobPosting; doc: PostingDocument } & Pick<Props, 'checks' | 'setCheck'>) {
  const client = useQueryClient();
  const key = `${posting.id}\n${doc.file}`;
  const state = checks[key];
  const check = async () => {
    setCheck(key, { running: true });
    try {
      setCheck(key, { running: false, result: await api.checkGeneratedDocument(doc.file) });
    } catch (e) {
      setCheck(key, { running: false, error: errorText(e) });
    }
  };
  const unlink = async () => {
    try {
      await api.unlinkPostingDocument(posting.id, doc.file);
      store.showToast('Document unlinked.', 'success');
    } catch (e) {
      updateFailed(e);
    } finally {
      void client.invalidateQueries({ queryKey: keys.postings });
    }
  };
  const open = () => api.openVaultFile(doc.file).catch((e) => store.showToast(`Couldn’t open it: ${errorText(e)}`, 'error'));
  return (
    <li className="posting-document">
      <button className="link" title={doc.file} onClick={() => void open()}>
        {fileName(doc.file)}
      </button>{' '}
      <span className="muted">{documentLine(doc)}</span>{' '}
      <button disabled={state?.running === true} onClick={() => void check()}>
        {state?.running ? 'Checking…' : 'Check against facts'}
      </button>{' '}
      <button title="Stop tracking this document for the posting (the file stays)" onClick={() => void unlink()}>
        Unlink
      </button>
      <CheckOutcome state={state} />
    </li>
  );
}

export function PostingCard({ posting, checks, setCheck, onEdit }: Props) {
  const client = useQueryClient();
  const [text, setText] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const refresh = () => void client.invalidateQueries({ queryKey: keys.postings });

  const changeStatus = async (status: string) => {
    try {
      await api.saveJobPosting({ id: posting.id, status });
      store.showToast('Status updated.', 'success');
    } catch (e) {
      updateFailed(e);
    } finally {
      refresh();
    }
  };
  const toggleText = async () => {
    if (text !== null) return setText(null);
    try {
      setText((await api.getJobPosting(posting.id)).text ?? '');
    } catch (e) {
      store.showToast(`Couldn’t load the posting text: ${errorText(e)}`, 'error');
    }
  };
  const edit = async () => {
    try {
      onEdit(await api.getJobPosting(posting.id));
    } catch (e) {
      store.showToast(`Couldn’t open the posting: ${errorText(e)}`, 'error');
    }
  };
  const remove = async () => {
    if (!confirmDelete) return setConfirmDelete(true);
    try {
      await api.deleteJobPosting(posting.id);
      store.showToast('Posting deleted.', 'success');
    } catch (e) {
      updateFailed(e);
    } finally {
      setConfirmDelete(false);
      refresh();
    }
  };

  const applied = shownDate(posting.applied_at);
  const updated = shownDate(posting.updated_at);
  const by = savedBy(posting.created_by);
  return (
    <div className="card posting" data-testid="posting-card">
      <div className="posting-head">
        <strong>
          {posting.company} — {posting.title}
        </strong>{' '}
        <span className={`badge status-${posting.status}`}>{posting.status}</span>
        {applied && <span className="muted"> applied {applied}</span>}
        {updated && <span className="muted"> updated {updated}</span>}
        {posting.url && (
          <>
            {' '}
            <button className="link" title={posting.url} onClick={() => void api.openExternalUrl(posting.url ?? '')}>
              posting
            </button>
          </>
        )}
        {by && <span className="muted"> saved by {by}</span>}
      </div>
      {posting.notes && <p className="posting-notes">{posting.notes}</p>}
      <div className="posting-actions">
        <select aria-label="Status" value={posting.status} onChange={(e) => void changeStatus(e.target.value)}>
          {STATUSES.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
        {posting.has_text && <button onClick={() => void toggleText()}>{text !== null ? 'Hide text' : 'View text'}</button>}
        <button onClick={() => void edit()}>Edit</button>
        <button
          className={confirmDelete ? 'danger' : undefined}
          onClick={() => void remove()}
          onMouseLeave={() => setConfirmDelete(false)}
        >
          {confirmDelete ? 'Really delete?' : 'Delete'}
        </button>
      </div>
      {text !== null && <pre className="posting-text">{text === '' ? '(no text saved)' : text}</pre>}
      {posting.documents.length > 0 && (
        <div className="posting-documents">
          <h4>Documents written for this posting</h4>
          <ul>
            {posting.documents.map((doc) => (
              <DocumentRow key={doc.file} posting={posting} doc={doc} checks={checks} setCheck={setCheck} />
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
