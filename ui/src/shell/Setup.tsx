// First-run setup: the remembered vault, if any, then the two folders.
import { useState } from 'react';
import { api } from '../api';
import { completeSetup } from './boot';
import { useLastKnownConfig } from './queries';
import { createFoldersQuestion, databaseFolder, missingFolders } from './setup';
import { samePath, toDatabaseFile } from './storage';
import { store, useAppState } from './store';

export function Setup() {
  const last = useLastKnownConfig().data ?? null;
  const [showFound, setShowFound] = useState(true);
  const setupError = useAppState((s) => s.setupError);
  // After a failed start the paths step opens again with what was typed.
  const [step, setStep] = useState<'welcome' | 'paths'>(() => (store.get().setupError ? 'paths' : 'welcome'));
  const [database, setDatabase] = useState(() => (store.get().setupError ? store.get().dbPath : ''));
  const [files, setFiles] = useState(() => (store.get().setupError ? store.get().watchPath : ''));
  const [busy, setBusy] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const deps = { store, storage: window.localStorage };

  const restore = async () => {
    if (!last) return;
    setRestoring(true);
    await completeSetup(deps, last.db_path, last.watch_path);
    setRestoring(false);
  };

  const browse = async (title: string, set: (path: string) => void) => {
    try {
      const picked = await api.browseFolder(title);
      if (picked) set(picked);
    } catch (e) {
      store.showToast(`Could not open the folder picker: ${(e as Error).message}`, 'error');
    }
  };

  const save = async () => {
    const db = database.trim();
    const folder = files.trim();
    if (last?.db_exists && !samePath(toDatabaseFile(db), last.db_path)) {
      const yes = await store.ask(
        'You already have a vault',
        `You already have a vault at:\n${last.db_path}\n\nSetting up a new one at ${toDatabaseFile(db)} means Velmorant stops using it. Nothing is deleted, and you can switch back any time from Settings → Change File Paths.\n\nStart a new, empty vault?`,
      );
      if (!yes) return;
    }
    const missing = await missingFolders([databaseFolder(db), folder], api.listFolder);
    if (missing.length > 0) {
      const question = createFoldersQuestion(missing);
      if (!(await store.ask(question.title, question.message, 'Create', 'Cancel'))) return;
    }
    setBusy(true);
    await completeSetup(deps, db, folder);
    setBusy(false);
  };

  return (
    <div className="setup">
      <h1>Velmorant Rozor</h1>
      {last && showFound && (
        <div className="card" data-testid="found-vault">
          <h3>Found your existing files</h3>
          <p>
            Velmorant remembers a previously configured files folder at {last.watch_path} and a database at {last.db_path}
            {last.db_exists ? '' : ' (that database file was not found)'}.{' '}
            {last.db_exists
              ? 'Restore it to pick up right where you left off — nothing needs to be re-indexed.'
              : 'Restoring will reuse that files folder and build a fresh index for it.'}
          </p>
          <button className="primary" disabled={restoring} onClick={() => void restore()}>
            {restoring ? 'Restoring…' : 'Restore these files'}
          </button>
          <button onClick={() => setShowFound(false)}>Set up a new files folder instead</button>
        </div>
      )}
      {step === 'welcome' ? (
        <div className="card">
          <h3>What Velmorant does</h3>
          <p>
            Velmorant watches a files folder of your choosing continuously and indexes every document in it, so that
            connected AI tools can search your own material.
          </p>
          <p>
            A database folder holds the local search index and knowledge graph. It is encrypted and never leaves this
            machine.
          </p>
          <button className="primary" onClick={() => setStep('paths')}>
            Continue
          </button>
        </div>
      ) : (
        <div className="card">
          <h3>Configure system paths</h3>
          {setupError && (
            <div className="setup-error" role="alert" data-testid="setup-error">
              <strong>The engine could not start with these folders.</strong>
              <p className="pre">{setupError}</p>
            </div>
          )}
          <label>
            Database folder
            <span className="path-field">
              <input data-testid="setup-db" value={database} onChange={(e) => setDatabase(e.target.value)} />
              <button data-testid="setup-db-browse" onClick={() => void browse('Choose the database folder', setDatabase)}>
                Browse
              </button>
            </span>
          </label>
          <label>
            Files folder to watch (documents/notes)
            <span className="path-field">
              <input data-testid="setup-files" value={files} onChange={(e) => setFiles(e.target.value)} />
              <button
                data-testid="setup-files-browse"
                onClick={() => void browse('Choose the files folder to watch', setFiles)}
              >
                Browse
              </button>
            </span>
          </label>
          <button
            className="primary"
            disabled={busy || database.trim() === '' || files.trim() === ''}
            onClick={() => void save()}
          >
            {busy ? 'Starting engine…' : 'Save & Initialize Engine'}
          </button>
        </div>
      )}
    </div>
  );
}

export function BootScreen() {
  const step = useLoadingStep();
  return (
    <div className="boot" data-testid="boot-screen">
      <h1>Velmorant Rozor</h1>
      <p className="muted">Personal Memory Engine</p>
      <div className="spinner" />
      <p data-testid="loading-step">{step}</p>
    </div>
  );
}

function useLoadingStep() {
  return useAppState((s) => s.loadingStep);
}
