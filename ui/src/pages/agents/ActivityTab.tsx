// The Activity tab: the live log of agents' tool calls and the connector's tool list.
import { useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { api } from '../../api';
import { keys } from '../../shell/cache';
import type { AgentLogEntry } from '../../shell/records';
import { store, useAppState } from '../../shell/store';
import { filterActivity, toolLine } from './activity';

function localTime(timestamp: string | undefined): string {
  const t = Date.parse(timestamp ?? '');
  return Number.isNaN(t) ? (timestamp ?? '') : new Date(t).toLocaleTimeString();
}

function ToolsCard() {
  const tools = useQuery({ queryKey: keys.mcpTools, queryFn: api.getMcpToolsList });
  const list = tools.data ?? [];
  return (
    <div className="card">
      <div className="card-head">
        <h3>Available Tools ({list.length})</h3>
        <button onClick={() => void tools.refetch()}>Refresh</button>
      </div>
      {list.map((t) => (
        <div key={t.name} className="small mono">
          {toolLine(t)}
        </div>
      ))}
    </div>
  );
}

export function ActivityTab() {
  const entries = useAppState((s) => s.agentLog);
  const running = useAppState((s) => s.mcpServerStatus === 'running');
  const [filter, setFilter] = useState('');
  const [argsShown, setArgsShown] = useState<AgentLogEntry | null>(null);
  const shown = filterActivity(entries, filter);
  return (
    <div data-testid="activity-tab">
      <div className="card">
        <div className="card-head">
          <h3>Connected Agent Activity Log</h3>
          <input value={filter} placeholder="Filter by tool or agent..." onChange={(e) => setFilter(e.target.value)} />
          <button onClick={() => store.set({ agentLog: [] })}>Clear</button>
        </div>
        {shown.length === 0 && (
          <div className="empty">
            <h4>Waiting for agent activity</h4>
            <p className="muted">Once a connected agent calls a tool, requests and responses will show up here.</p>
          </div>
        )}
        {shown.map((e, i) => (
          <div key={i} className="activity-entry" data-testid="activity-entry">
            <div>
              <span className="muted">[{localTime(e.timestamp)}]</span> <span className="muted">IP: {e.ip_address ?? ''}</span>{' '}
              <strong>{e.agent ?? ''}</strong> <span className="mono">{e.tool ?? ''}</span>{' '}
              <button className="link" onClick={() => setArgsShown(argsShown === e ? null : e)}>
                {argsShown === e ? 'hide args' : 'show args'}
              </button>
            </div>
            {argsShown === e && <pre className="config-text">{e.arguments ?? ''}</pre>}
            <div className="small">
              {e.message ?? ''} → {e.response ?? ''}
            </div>
          </div>
        ))}
      </div>
      {running ? (
        <ToolsCard />
      ) : (
        <div className="card">
          <h3>Connector not running</h3>
          <p className="muted">Start it from the Connect tab to see available tools.</p>
        </div>
      )}
    </div>
  );
}
