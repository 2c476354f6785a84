// Agents: connect AI tools, decide what they may do, watch them and chat with them.
import { useEffect, useState } from 'react';
import { useRouteQuery } from '../../shell/router';
import { AccessTab } from './AccessTab';
import { ActivityTab } from './ActivityTab';
import { ChatTab } from './ChatTab';
import { ConnectTab } from './ConnectTab';
import './agents.css';

const TABS = ['Connect', 'Access', 'Activity', 'Chat'] as const;
type Tab = (typeof TABS)[number];

function requestedTab(query: string): Tab | null {
  const tab = new URLSearchParams(query).get('tab');
  return (TABS as readonly string[]).includes(tab ?? '') ? (tab as Tab) : null;
}

export function AgentsPage() {
  const query = useRouteQuery();
  const [tab, setTab] = useState<Tab>(() => requestedTab(query) ?? 'Connect');
  // The query changes with every request (its n), so asking for the same tab again takes effect.
  useEffect(() => {
    const wanted = requestedTab(query);
    if (wanted) setTab(wanted);
  }, [query]);
  return (
    <section className="agents">
      <div className="page-head">
        <div>
          <h2>Agents</h2>
          <p className="muted">Connect AI tools, manage what they can access, and watch what they're doing.</p>
        </div>
      </div>
      <div className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t} role="tab" aria-selected={t === tab} className={t === tab ? 'tab active' : 'tab'} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      {tab === 'Connect' && <ConnectTab />}
      {tab === 'Access' && <AccessTab />}
      {tab === 'Activity' && <ActivityTab />}
      {tab === 'Chat' && <ChatTab />}
    </section>
  );
}
