// The page's own folder and file picker, for when there is no window to show
// a GTK chooser in (the UI open in a browser). It browses the computer's
// folders through list_folder and answers the program's question.
import { useEffect, useState } from 'react';
import { api, type FolderListing } from '../api';
import { useEscape } from './escape';
import { useAppState } from './store';

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

export function PathDialog() {
  const question = useAppState((s) => s.pathQuestion);
  useEscape(() => question?.resolve(null), question !== null && question !== undefined);
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [typed, setTyped] = useState('');
  const [fileName, setFileName] = useState('');
  const [error, setError] = useState<string | null>(null);

  const open = async (path: string | null) => {
    try {
      const next = await api.listFolder(path, question?.extension ? question.extension : null);
      setListing(next);
      setTyped(next.path);
      setError(null);
    } catch (e) {
      setError((e as Error).message);
    }
  };

  useEffect(() => {
    if (!question) return;
    setListing(null);
    setFileName(question.suggested_name ?? '');
    void open(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [question]);

  if (!question) return null;
  const folder = listing?.path ?? '';
  const choice =
    question.kind === 'folder' ? folder : fileName.trim() === '' ? '' : joinPath(folder, fileName.trim());
  const accept = question.kind === 'folder' ? 'Choose this folder' : question.kind === 'save' ? 'Save here' : 'Open';
  return (
    <div className="modal-backdrop">
      <div className="modal path-dialog" role="dialog" aria-label={question.title} data-testid="path-dialog">
        <h3>{question.title}</h3>
        <form
          className="path-dialog-bar"
          onSubmit={(e) => {
            e.preventDefault();
            void open(typed.trim());
          }}
        >
          <button type="button" data-testid="path-dialog-up" disabled={!listing?.parent} onClick={() => void open(listing?.parent ?? null)}>
            ↑ Up
          </button>
          <input data-testid="path-dialog-path" value={typed} onChange={(e) => setTyped(e.target.value)} />
          <button type="submit">Go</button>
        </form>
        {error && <p className="bad" data-testid="path-dialog-error">{error}</p>}
        <ul className="path-dialog-list">
          {listing?.entries.length === 0 && <li className="muted">This folder is empty.</li>}
          {listing?.entries.map((entry) => (
            <li key={entry.name}>
              <button
                className="link"
                data-testid="path-dialog-entry"
                onClick={() => (entry.folder ? void open(joinPath(folder, entry.name)) : setFileName(entry.name))}
              >
                {entry.folder ? '📁 ' : '📄 '}
                {entry.name}
              </button>
            </li>
          ))}
        </ul>
        {question.kind !== 'folder' && (
          <label className="path-dialog-name">
            File name
            <input data-testid="path-dialog-name" value={fileName} onChange={(e) => setFileName(e.target.value)} />
          </label>
        )}
        <p className="muted small mono">{choice}</p>
        <div className="modal-actions">
          <button
            className="primary"
            data-testid="path-dialog-choose"
            disabled={choice === '' || listing === null}
            onClick={() => question.resolve(choice)}
          >
            {accept}
          </button>
          <button data-testid="path-dialog-cancel" onClick={() => question.resolve(null)}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
