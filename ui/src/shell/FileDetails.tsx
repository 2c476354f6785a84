// File Details: the stored chunks of one file, opened from Files and from the
// Dashboard's search results. Mounted once in the frame.
import { api, type FileChunk } from '../api';
import { useEscape } from './escape';
import { fileName } from './excerpt';
import { store, useAppState } from './store';
import { useSyncExternalStore } from 'react';

type Details = { path: string; chunks: FileChunk[] } | null;
let details: Details = null;
const listeners = new Set<() => void>();
function setDetails(next: Details) {
  details = next;
  listeners.forEach((l) => l());
}

export async function openFileDetails(path: string) {
  try {
    const chunks = await api.getFileChunks(path);
    setDetails({ path, chunks: Array.isArray(chunks) ? chunks : [] });
  } catch {
    store.showToast('Failed to load file contents.', 'error');
  }
}

export async function openInDefaultApp(path: string) {
  try {
    await api.openVaultFile(path);
  } catch (e) {
    store.showToast(`Could not open file: ${(e as Error).message}`, 'error');
  }
}

export function FileDetailsModal() {
  const current = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => details,
  );
  useAppState((s) => s.isLoading);
  useEscape(() => setDetails(null), Boolean(current));
  if (!current) return null;
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && setDetails(null)}>
      <div className="modal" role="dialog" data-testid="file-details">
        <div className="modal-head">
          <h3>File Details: {fileName(current.path)}</h3>
          <button onClick={() => void openInDefaultApp(current.path)}>Open file</button>
          <button className="icon-button" title="Close" onClick={() => setDetails(null)}>
            ×
          </button>
        </div>
        <p>
          <strong>Full path:</strong> <span className="mono">{current.path}</span>
        </p>
        <p>
          <strong>Total chunks:</strong> {current.chunks.length}
        </p>
        {current.chunks.map((c, i) => (
          <div key={c.chunk_id} className="chunk">
            <div className="muted small">
              Chunk #{i + 1} ({c.chunk_id})
            </div>
            <div className="pre">“{c.content}”</div>
          </div>
        ))}
      </div>
    </div>
  );
}
