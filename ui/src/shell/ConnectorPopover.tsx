// The top-bar connector button: running state, port, start and turn off.
import { useState } from 'react';
import { confirmTurnOff, startConnectorWithToast, stopConnectorWithToast } from './connectorActions';
import { useAppState } from './store';
import { usePopover } from './usePopover';

export function ConnectorPopover() {
  const [open, setOpen, ref] = usePopover();
  const status = useAppState((s) => s.mcpServerStatus);
  const port = useAppState((s) => s.mcpPort);
  const [busy, setBusy] = useState(false);
  const running = status === 'running';
  const start = async () => {
    setBusy(true);
    await startConnectorWithToast();
    setBusy(false);
  };
  const stop = async () => {
    if (!(await confirmTurnOff())) return;
    setBusy(true);
    await stopConnectorWithToast();
    setBusy(false);
  };
  return (
    <div className="popover-anchor" ref={ref}>
      <button
        className={`top-button ${running ? 'green' : 'red'}`}
        title={`AI tool connector: ${running ? 'running' : 'stopped'}`}
        data-testid="connector-button"
        onClick={() => setOpen(!open)}
      >
        ●
      </button>
      {open && (
        <div className="popover" data-testid="connector-popover">
          <p>
            <span className={`dot ${running ? 'green' : 'red'}`} /> <strong>{running ? 'Running' : 'Stopped'}</strong>{' '}
            <span className="muted">port {port}</span>
          </p>
          <p className="muted">
            {running
              ? 'Connected AI tools can search and add to your files.'
              : 'AI tools cannot reach your files until the connector is running.'}
          </p>
          {running ? (
            <button className="danger" disabled={busy} onClick={() => void stop()}>
              {busy ? 'Turning off…' : 'Turn off connector'}
            </button>
          ) : (
            <button className="primary" disabled={busy} onClick={() => void start()}>
              {busy ? 'Starting…' : 'Start connector'}
            </button>
          )}
          <p>
            <a href="#/agents" onClick={() => setOpen(false)}>
              Manage agents &amp; access
            </a>
          </p>
        </div>
      )}
    </div>
  );
}
