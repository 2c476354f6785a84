// Files: every indexed file with its chunk count, sortable, filtered by the
// top-bar text on the file name.
import { useMemo, useState } from 'react';
import { api, type IngestedFile } from '../api';
import { fileName } from '../shell/excerpt';
import { openFileDetails, openInDefaultApp } from '../shell/FileDetails';
import { useFiles } from '../shell/queries';
import { store, useAppState } from '../shell/store';
import { localDateTime, parseStoredTime } from '../shell/time';

export type SortColumn = 'name' | 'chunks' | 'date';
export interface SortState {
  column: SortColumn;
  descending: boolean;
}

export function nextSort(current: SortState, column: SortColumn): SortState {
  return current.column === column ? { column, descending: !current.descending } : { column, descending: true };
}

export function filterFiles(files: readonly IngestedFile[], text: string): IngestedFile[] {
  const needle = text.toLowerCase();
  return files.filter((f) => fileName(f.path).toLowerCase().includes(needle));
}

export function sortFiles(files: readonly IngestedFile[], sort: SortState): IngestedFile[] {
  const time = (f: IngestedFile) => {
    const t = parseStoredTime(f.added_at);
    return Number.isNaN(t) ? 0 : t;
  };
  const compare = (a: IngestedFile, b: IngestedFile) => {
    switch (sort.column) {
      case 'name':
        return fileName(a.path).localeCompare(fileName(b.path));
      case 'chunks':
        return (a.chunks_count ?? 0) - (b.chunks_count ?? 0);
      default:
        return time(a) - time(b);
    }
  };
  return [...files].sort((a, b) => (sort.descending ? -compare(a, b) : compare(a, b)));
}

// A vault of ten thousand files stays quick to draw and to scroll: the table
// shows one page of rows at a time.
export const PAGE_SIZE = 100;

export function pageOf<T>(rows: readonly T[], page: number): { rows: T[]; page: number; pages: number } {
  const pages = Math.max(1, Math.ceil(rows.length / PAGE_SIZE));
  const current = Math.min(Math.max(0, page), pages - 1);
  return { rows: rows.slice(current * PAGE_SIZE, (current + 1) * PAGE_SIZE), page: current, pages };
}

function openFolder() {
  api.openVaultFolder().catch((e) => store.showToast(`Could not open the files folder: ${(e as Error).message}`, 'error'));
}

export function FilesPage() {
  const files = useFiles();
  const text = useAppState((s) => s.searchText);
  const [sort, setSort] = useState<SortState>({ column: 'date', descending: true });
  const [page, setPage] = useState(0);
  const all = useMemo(() => files.data ?? [], [files.data]);
  const shown = useMemo(() => sortFiles(filterFiles(all, text), sort), [all, text, sort]);
  const paged = pageOf(shown, page);
  const pager =
    paged.pages > 1 ? (
      <div className="pager" data-testid="files-pager">
        <button disabled={paged.page === 0} onClick={() => setPage(paged.page - 1)}>
          ‹ Previous
        </button>
        <span className="muted" data-testid="files-page">
          {paged.page * PAGE_SIZE + 1}–{paged.page * PAGE_SIZE + paged.rows.length} of {shown.length}
        </span>
        <button data-testid="files-next" disabled={paged.page + 1 >= paged.pages} onClick={() => setPage(paged.page + 1)}>
          Next ›
        </button>
      </div>
    ) : null;
  const header = (column: SortColumn, label: string) => (
    <th>
      <button
        className="link"
        onClick={() => {
          setSort(nextSort(sort, column));
          setPage(0);
        }}
      >
        {label}
        {sort.column === column ? (sort.descending ? ' ▼' : ' ▲') : ''}
      </button>
    </th>
  );
  return (
    <section>
      <div className="page-head">
        <div>
          <h2 data-testid="files-title">Files ({shown.length})</h2>
          <p className="muted">Everything Velmorant has indexed from your watched folder. Click a column header to sort.</p>
        </div>
        <button onClick={() => void files.refetch()}>Refresh</button>
      </div>
      {files.isSuccess && all.length === 0 ? (
        <div className="empty">
          <h3>Nothing indexed yet</h3>
          <p>Drop a document into your files folder and it will appear here automatically — no manual import needed.</p>
          <button className="primary" onClick={openFolder}>
            Open files folder
          </button>
        </div>
      ) : all.length > 0 && shown.length === 0 ? (
        <p className="muted">No files match your search filter.</p>
      ) : (
        <>
        {pager}
        <table className="table">
          <thead>
            <tr>
              {header('name', 'File Name')}
              {header('chunks', 'Chunks')}
              {header('date', 'Date Added')}
              <th>Full Path</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {paged.rows.map((f) => (
              <tr key={f.path} data-testid="file-row">
                <td>
                  <button className="link" title="Open in default app" onClick={() => void openInDefaultApp(f.path)}>
                    {fileName(f.path)}
                  </button>
                </td>
                <td>{f.chunks_count ?? 0}</td>
                <td>{localDateTime(f.added_at)}</td>
                <td className="mono ellipsis" title={f.path}>
                  {f.path}
                </td>
                <td>
                  <button onClick={() => void openFileDetails(f.path)}>View chunks</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {pager}
        </>
      )}
    </section>
  );
}
