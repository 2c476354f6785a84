// The page: boot screen, first-run setup, or the frame with the routed page.
import { useEffect } from 'react';
import { start } from './boot';
import { FileDetailsModal } from './FileDetails';
import { Frame } from './Frame';
import { Page } from './pages';
import { QuestionDialog } from './QuestionDialog';
import { Toasts } from './Toasts';
import { useRoute } from './router';
import { BootScreen, Setup } from './Setup';
import { store, useAppState } from './store';

let started = false;

export function Root() {
  const isLoading = useAppState((s) => s.isLoading);
  const isConfigured = useAppState((s) => s.isConfigured);
  const route = useRoute();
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
          <Page route={route} />
        </Frame>
      )}
      <FileDetailsModal />
      <QuestionDialog />
      <Toasts />
    </>
  );
}
