// The facts file: export it to edit in a text editor, then preview and import the edits.
import { useState } from 'react';
import { api, type FactsFileApplied, type FactsFilePreview } from '../../api';
import { errorText } from '../../ipc';
import { store } from '../../shell/store';
import { Modal } from '../../shell/Modal';
import { appliedLine, exportedLine, importButton, importCount, previewLine } from './facts';

type View =
  | { name: 'start'; needsImport: string | null }
  | { name: 'preview'; preview: FactsFilePreview }
  | { name: 'result'; result: FactsFileApplied };

const ACTION_LABEL: Record<string, string> = { skip: 'skipped' };

export function FactsFileModal({ onClose, refresh }: { onClose: () => void; refresh: () => void }) {
  const [view, setView] = useState<View>({ name: 'start', needsImport: null });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = async (call: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await call();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const exportFile = (force: boolean) =>
    run(async () => {
      const answer = await api.factsFileExport(force);
      if (answer.status === 'needs_import') {
        setView({ name: 'start', needsImport: answer.message || 'The facts file has edits that have not been imported.' });
        return;
      }
      setView({ name: 'start', needsImport: null });
      const openError = await api.factsFileOpen().then(
        () => null,
        (e: unknown) => errorText(e),
      );
      store.showToast(exportedLine(answer, openError), openError === null ? 'success' : 'info', openError === null ? 4000 : 12000);
    });
  const preview = () => run(async () => setView({ name: 'preview', preview: await api.factsFilePreview() }));
  const apply = (digest: string) =>
    run(async () => {
      const result = await api.factsFileApply(digest);
      setView({ name: 'result', result });
      refresh();
    });

  return (
    <Modal title="Facts file" busy={busy} onClose={onClose}>
      {view.name === 'start' && (
        <>
          <p>
            A readable, editable copy of your facts: change a fact’s wording, exact values, tags, kind or domain in any
            text editor, or write a new fact by hand. Nothing is read back until you import it here, and editing a fact
            never approves it.
          </p>
          <p className="muted">
            The file is kept in a private folder, not in your vault, so it isn’t searchable by agents (it holds every
            domain, including facts still awaiting review).
          </p>
          <div className="modal-actions">
            <button className="primary" disabled={busy} onClick={() => void exportFile(false)}>
              Export &amp; open in editor
            </button>
            <button disabled={busy} onClick={() => void preview()}>
              Import changes…
            </button>
          </div>
          {view.needsImport !== null && (
            <div className="needs-import">
              <p className="strong-orange">{view.needsImport}</p>
              <div className="modal-actions">
                <button disabled={busy} onClick={() => void preview()}>
                  Review those edits
                </button>
                <button className="danger" disabled={busy} onClick={() => void exportFile(true)}>
                  Discard them and export fresh
                </button>
              </div>
            </div>
          )}
        </>
      )}
      {view.name === 'preview' && (
        <>
          <p data-testid="facts-file-summary">{previewLine(view.preview)}</p>
          <p className="muted small">{view.preview.note}</p>
          {view.preview.items.length === 0 ? (
            <p>Nothing to import — the file matches your facts.</p>
          ) : (
            <ul className="import-items">
              {view.preview.items.map((item, i) => (
                <li key={i}>
                  <span className={`badge action-${item.action}`}>{ACTION_LABEL[item.action] ?? item.action}</span>{' '}
                  <strong>{item.label}</strong> <span className="muted small">line {item.line}</span>
                  {item.changes.length > 0 && (
                    <ul>
                      {item.changes.map((c) => (
                        <li key={c}>{c}</li>
                      ))}
                    </ul>
                  )}
                  {item.note && <p className="muted small">{item.note}</p>}
                </li>
              ))}
            </ul>
          )}
          <div className="modal-actions">
            <button disabled={busy} onClick={() => setView({ name: 'start', needsImport: null })}>
              Back
            </button>
            <button
              className="primary"
              disabled={busy || importCount(view.preview) === 0}
              onClick={() => void apply(view.preview.digest)}
            >
              {busy ? 'Importing…' : importButton(importCount(view.preview))}
            </button>
          </div>
        </>
      )}
      {view.name === 'result' && (
        <>
          <p data-testid="facts-file-result">{appliedLine(view.result)}</p>
          {view.result.failed.length > 0 && (
            <ul>
              {view.result.failed.map((f, i) => (
                <li key={i} className="bad">
                  {f.label} (line {f.line}): {f.error}
                </li>
              ))}
            </ul>
          )}
          <p className="muted">
            {view.result.refreshed_file
              ? 'The file was refreshed from your facts.'
              : 'The file was left exactly as you wrote it so you can fix the blocks that weren’t applied, then import again.'}
          </p>
          <div className="modal-actions">
            <button onClick={() => setView({ name: 'start', needsImport: null })}>Back</button>
            <button className="primary" onClick={onClose}>
              Done
            </button>
          </div>
        </>
      )}
      {error !== null && <p className="bad">{error}</p>}
    </Modal>
  );
}
