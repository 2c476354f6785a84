// The page: boot screen, first-run setup, or the frame with the routed page.
import { useEffect } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { start } from './boot';
import { subscribePageEvents } from './events';
import { PathDialog } from './PathDialog';
import { FileDetailsModal } from './FileDetails';
import { Frame } from './Frame';
import { Page } from './pages';
import { QuestionDialog } from './QuestionDialog';
import { Toasts } from './Toasts';
import { useRoute } from './router';
import { BootScreen, Setup } from './Setup';
import { store, useAppState } from './store';

let started = false;

function SearchModeNotice() {
  const notice = useAppState((s) => s.searchModeNotice);
  if (!notice) return null;
  return (
    <div className="banner orange" data-testid="search-mode-notice">
      {notice}{' '}
      <button className="icon-button" title="Dismiss" onClick={() => store.set({ searchModeNotice: null })}>
        ×
      </button>
    </div>
  );
}

export function Root() {
  const isLoading = useAppState((s) => s.isLoading);
  const isConfigured = useAppState((s) => s.isConfigured);
  const route = useRoute();
  const client = useQueryClient();
  useEffect(() => subscribePageEvents(store, client), [client]);
  useEffect(() => {
    // Once per page load, even when a development render mounts twice.
    if (started) return;
    started = true;
    void start({ store, storage: window.localStorage });
  }, []);
  return (
    <>
      {isLoading ? (
        <BootScreen />
      ) : !isConfigured ? (
        <Setup />
      ) : (
        <Frame>
          <SearchModeNotice />
          <Page route={route} />
        </Frame>
      )}
      <FileDetailsModal />
      <QuestionDialog />
      <PathDialog />
      <Toasts />
    </>
  );
}
