// The frame around every page: sidebar, top bar, banners and the access-request banner.
import { useEffect, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { AccessRequestBanner } from './AccessRequestBanner';
import { Banners } from './Banners';
import { navigate } from './router';
import { Sidebar } from './Sidebar';
import { subscribeEvents } from './events';
import { store } from './store';
import { TopBar } from './TopBar';

function openAgentAccess() {
  navigate(`/agents?tab=Access&n=${Date.now()}`);
}

export function Frame({ children }: { children: ReactNode }) {
  const client = useQueryClient();
  useEffect(() => subscribeEvents(store, client, openAgentAccess), [client]);
  return (
    <div className="frame">
      <Sidebar />
      <div className="main-column">
        <TopBar />
        <Banners />
        <AccessRequestBanner />
        <div className="page">{children}</div>
      </div>
    </div>
  );
}
