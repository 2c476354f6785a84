// The Connect tab: connector state, the address agents should use, network access, the pairing
// code, one-click connection of the agent apps on this computer and ready configurations.
import { useEffect, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { api, type DetectedAgent } from '../../api';
import { keys } from '../../shell/cache';
import { confirmTurnOff, startConnectorWithToast, stopConnectorWithToast } from '../../shell/connectorActions';
import { store, useAppState } from '../../shell/store';
import { CopyButton } from './CopyButton';
import { addressChoices, chosenAddress, configBlocks, endpointUrls, LOCAL_HOST, type EndpointUrls } from './connection';
import { errorText } from '../../ipc';

function ConnectorCard() {
  const retired = useAppState((s) => Boolean(s.retirement?.retired));
  const [busy, setBusy] = useState(false);
  const start = async () => {
    setBusy(true);
    await startConnectorWithToast();
    setBusy(false);
  };
  return (
    <div className="card banner orange">
      <p>The AI tool connector isn't running. Start it before connecting agents.</p>
      {retired && <p>This version has been retired, so the connector cannot start. Update Velmorant Rozor.</p>}
      <button className="primary" disabled={busy || retired} onClick={() => void start()}>
        Start Connector
      </button>
    </div>
  );
}

function AgentAppRow({ agent, urls }: { agent: DetectedAgent; urls: EndpointUrls }) {
  const client = useQueryClient();
  const [connecting, setConnecting] = useState(false);
  const [written, setWritten] = useState(false);
  const [reopening, setReopening] = useState(false);
  const name = agent.display_name;
  const connect = async () => {
    setConnecting(true);
    try {
      const path = await api.connectAgent(agent.id, urls.streamable_http, urls.sse);
      store.showToast(`Wrote ${name} config at ${path}.`, 'success');
      setWritten(true);
      void client.invalidateQueries({ queryKey: keys.detectedAgents });
    } catch (e) {
      store.showToast(`Failed to connect ${name}: ${errorText(e)}`, 'error');
    } finally {
      setConnecting(false);
    }
  };
  const reopen = async () => {
    setReopening(true);
    try {
      await api.reopenAgent(agent.id);
      store.showToast(agent.restartable_without_quitting ? `${name} restarted.` : `Reopening ${name}…`, 'success');
    } catch (e) {
      store.showToast(errorText(e), 'error');
    } finally {
      setReopening(false);
    }
  };
  return (
    <div className="card" data-testid={`agent-app-${agent.id}`}>
      <strong>{name}</strong>{' '}
      {!agent.detected && <span className="muted">Not detected on this PC</span>}
      {agent.detected && agent.already_connected && <span className="ok">Connected — {agent.config_path}</span>}
      {agent.detected && (
        <div>
          <button className="primary" disabled={connecting} onClick={() => void connect()}>
            {connecting ? 'Connecting…' : agent.already_connected ? 'Reconnect (update config)' : 'Connect'}
          </button>
        </div>
      )}
      {written && (
        <div className="hint">
          {agent.restartable_without_quitting
            ? `Config written. ${name} runs as a background service — restart it to pick up the change:`
            : `Config written. Now fully quit ${name} (tray/dock icon → Quit — closing the window isn't enough), then:`}{' '}
          <button disabled={reopening} onClick={() => void reopen()}>
            {reopening ? 'Working…' : agent.restartable_without_quitting ? `Restart ${name}` : `Reopen ${name}`}
          </button>
        </div>
      )}
    </div>
  );
}

export function ConnectTab() {
  const client = useQueryClient();
  const status = useAppState((s) => s.mcpServerStatus);
  const statePort = useAppState((s) => s.mcpPort);
  const retired = useAppState((s) => Boolean(s.retirement?.retired));
  // Read again every 15 s while the tab is shown; the cache skips polls while the window is hidden.
  const setup = useQuery({ queryKey: keys.mcpSetupInfo, queryFn: api.getMcpSetupInfo, refetchInterval: 15_000 });
  const pairing = useQuery({ queryKey: keys.mcpPairingCode, queryFn: api.getMcpPairingCode });
  const agents = useQuery({ queryKey: keys.detectedAgents, queryFn: api.detectInstalledAgents });
  const [host, setHost] = useState(LOCAL_HOST);
  const [lanBusy, setLanBusy] = useState(false);
  const [stopping, setStopping] = useState(false);

  const info = setup.data;
  const lanOn = info?.lan_access === true;
  const choices = addressChoices(info);
  const chosen = chosenAddress(choices, host);
  // A host no longer offered is dropped for good, so it does not come back with network access.
  useEffect(() => {
    if (chosen.host !== host) setHost(chosen.host);
  }, [chosen.host, host]);
  const port = info?.port ?? statePort;
  const code = pairing.data ?? null;
  const urls = endpointUrls(chosen.host, port, code);
  const windows = navigator.userAgent.includes('Windows');
  const groups = [...new Set(choices.map((c) => c.group))];

  const regenerate = async () => {
    const yes = await store.ask(
      'Regenerate pairing code?',
      'This invalidates the current pairing code. Any agent already configured with it (on another device, or over LAN) will need the new one before it can connect again.',
      'Regenerate',
      'Cancel',
    );
    if (!yes) return;
    try {
      const fresh = await api.regenerateMcpPairingCode();
      client.setQueryData(keys.mcpPairingCode, fresh);
      store.showToast('Pairing code regenerated.', 'success');
    } catch (e) {
      store.showToast(`Failed to regenerate pairing code: ${errorText(e)}`, 'error');
    }
  };

  const setLan = async (enabled: boolean) => {
    const yes = enabled
      ? await store.ask(
          'Allow network access?',
          'Other devices on your network will be able to use the AI tool connector (they still need the pairing code).',
          'Allow',
          'Cancel',
        )
      : await store.ask(
          'Turn off network access?',
          'Only this computer will be able to use the AI tool connector. An agent on another device will stop working and be told to ask you to turn network access back on.',
          'Turn off',
          'Cancel',
        );
    if (!yes) return;
    setLanBusy(true);
    try {
      await api.setMcpLanAccess(enabled);
      store.showToast(enabled ? 'Network access turned on.' : 'Network access turned off.', 'success');
    } catch (e) {
      store.showToast(`Could not change network access: ${errorText(e)}`, 'error');
    } finally {
      setLanBusy(false);
      void client.invalidateQueries({ queryKey: keys.mcpSetupInfo });
    }
  };

  const turnOff = async () => {
    if (!(await confirmTurnOff())) return;
    setStopping(true);
    await stopConnectorWithToast();
    setStopping(false);
  };

  const hint =
    chosen.kind === 'local'
      ? 'Best for Cursor, Claude Desktop, and other agents running on this computer.'
      : chosen.kind === 'virtual'
        ? 'Virtual adapter — only use if you know another device routes through this network.'
        : 'Use when an agent on another device (phone, tablet, or another PC) must reach Velmorant over your LAN. Requires the pairing code below.';

  return (
    <div data-testid="connect-tab">
      {setup.isError && <p className="bad">Could not read network info: {errorText(setup.error)}</p>}
      {status === 'stopped' && <ConnectorCard />}

      <div className="card">
        <div className="card-head">
          <h3>Live connection info</h3>
          <button onClick={() => void setup.refetch()}>Refresh IPs</button>
        </div>
        <label htmlFor="connection-address">Connection address</label>
        <select id="connection-address" value={chosen.host} onChange={(e) => setHost(e.target.value)}>
          {groups.map((g) => (
            <optgroup key={g} label={g}>
              {choices
                .filter((c) => c.group === g)
                .map((c) => (
                  <option key={`${c.group}:${c.host}`} value={c.host}>
                    {c.label}
                  </option>
                ))}
            </optgroup>
          ))}
        </select>
        <p className="hint">{hint}</p>
        <dl>
          <dt>Connector status</dt>
          <dd>
            {status === 'running' ? (
              <>
                <span className="ok">Running on port {port}</span>{' '}
                <button disabled={stopping} onClick={() => void turnOff()}>
                  Turn off
                </button>
              </>
            ) : (
              <span className="strong-orange">Stopped</span>
            )}
          </dd>
          <dt>Computer name</dt>
          <dd>{info?.hostname ?? ''}</dd>
          <dt>Base URL</dt>
          <dd className="mono">{urls.base}</dd>
          <dt>Streamable HTTP (Cursor)</dt>
          <dd className="mono" data-testid="streamable-http-url">{urls.streamable_http}</dd>
          <dt>SSE endpoint</dt>
          <dd className="mono">{urls.sse}</dd>
          <dt>Health check</dt>
          <dd className="mono">{urls.health}</dd>
        </dl>
        <p className="muted small">
          {lanOn
            ? `Velmorant binds to 0.0.0.0:${port} (all interfaces), but only callers on this computer are trusted automatically. If your firewall blocks other devices, allow TCP port ${port} on private networks.`
            : `Velmorant listens on 0.0.0.0:${port} but only lets this computer use it. A request from another device is refused with a message saying how to get access.`}
        </p>
      </div>

      {lanOn && (
        <div className="card">
          <p>
            Pairing code — with network access on, any request from another device (a phone, another PC, or an agent
            like Hermes reaching Velmorant over the network) needs this. Pick a LAN address above to have it added to the
            config blocks below as ?pairing_code=..., or send it as an X-Velmorant-Pairing-Code header.
          </p>
          <p className="mono">{code ?? 'Loading…'}</p>
          <CopyButton text={code ?? ''} disabled={code === null} />{' '}
          <button onClick={() => void regenerate()}>Regenerate</button>
        </div>
      )}

      <div className="card">
        <h3>Network access</h3>
        <p className="muted">
          {lanOn
            ? 'Other devices on your network can reach the connector, using the pairing code. Turn this off unless you need it: anyone on the same network can try to connect.'
            : 'Only this computer can use the connector. Agents on this PC (Claude Desktop, Cursor and similar) are unaffected, and an agent on another device is told to ask you to allow network access. Turn this on only if an agent on another device (a phone, a tablet, another PC) must connect over your network.'}
        </p>
        <button disabled={lanBusy || (retired && !lanOn)} onClick={() => void setLan(!lanOn)}>
          {lanOn ? 'Turn off network access' : 'Allow network access'}
        </button>
      </div>

      <div className="card">
        <h3>One-click agent connect</h3>
        <p className="muted">
          Writes the Velmorant entry directly into the client's own config file — no hand-editing JSON, no hunting for
          the right path. Uses the connection address selected above. ChatGPT desktop's entry goes into the Codex config
          file it shares with the Codex CLI, and it only reads that file at startup, so it needs a restart.
        </p>
        {agents.isPending && <p className="muted">Checking for installed agents…</p>}
        {agents.isError && <p className="bad">Could not check installed agents: {errorText(agents.error)}</p>}
        {(agents.data ?? []).map((a) => (
          <AgentAppRow key={a.id} agent={a} urls={urls} />
        ))}
      </div>

      <div className="card">
        <h3>Copy-paste agent configs</h3>
        <p className="muted">
          Manual fallback for the one-click connect above — use these for clients it doesn't cover, or if you'd rather
          edit the file yourself.
        </p>
        {configBlocks(urls, chosen.host, windows).map((b) => (
          <div key={b.title} className="config-block">
            <h4>{b.title}</h4>
            <p className="muted">{b.description}</p>
            {b.path && (
              <p className="small">
                Config file: <span className="mono">{b.path}</span>
              </p>
            )}
            <pre className="config-text">{b.text}</pre>
            <CopyButton text={b.text} />
            {b.notes.map((n) => (
              <p key={n} className="muted small">
                {n}
              </p>
            ))}
          </div>
        ))}
      </div>

      <div className="card">
        <h3>Troubleshooting</h3>
        <ul>
          <li>Start Velmorant first, then start or verify the AI tool connector is running (status pill in the top bar).</li>
          <li>Cloud agents cannot reach 127.0.0.1 — only local desktop agents can.</li>
          <li>
            Test health in a browser: <span className="mono">{urls.health}</span>
          </li>
          <li>If LAN clients cannot connect, check that your firewall allows TCP port {port}.</li>
          <li>
            Logs: <span className="mono">$TMPDIR/velmorant_mcp_debug.log</span> (/tmp/velmorant_mcp_debug.log when TMPDIR is
            not set)
          </li>
        </ul>
      </div>
    </div>
  );
}
