// The page: boot screen, first-run setup, or the frame with the routed page.
import { useEffect } from 'react';
import { DashboardPage } from '../pages/Dashboard';
import { FilesPage } from '../pages/Files';
import { start } from './boot';
import { FileDetailsModal } from './FileDetails';
import { Frame } from './Frame';
import { QuestionDialog } from './QuestionDialog';
import { Toasts } from './Toasts';
import { useRoute } from './router';
import { BootScreen, Setup } from './Setup';
import { store, useAppState } from './store';

let started = false;

function Page({ route }: { route: string }) {
  switch (route) {
    case '/dashboard':
      return <DashboardPage />;
    case '/files':
      return <FilesPage />;
    default:
      return (
        <section>
          <p className="muted">This page is not available in this build yet.</p>
        </section>
      );
  }
}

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
