// The top-bar activity button: device sync in progress and this session's file indexing.
import { useEffect, useState } from 'react';
import { fileName } from './excerpt';
import { useAppState, type FileActivity } from './store';
import { usePopover } from './usePopover';

export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  return minutes > 0 ? `${minutes}m ${total % 60}s` : `${total}s`;
}

// What happened to a file that is no longer processing.
export function activityOutcome(row: FileActivity): { text: string; kind: 'ok' | 'bad' } | null {
  switch (row.status) {
    case 'completed':
      return { text: row.replaced ? 'Updated' : 'Added', kind: 'ok' };
    case 'deleted':
      return { text: 'Deleted', kind: 'ok' };
    case 'failed':
      return { text: 'Failed', kind: 'bad' };
    default:
      return null;
  }
}

function Outcome({ row }: { row: FileActivity }) {
  const outcome = activityOutcome(row);
  return outcome && <span className={outcome.kind}>{outcome.text}</span>;
}

function syncWhat(phase: string): string {
  return phase === 'documents' ? 'files' : phase === 'tasks' ? 'tasks' : phase === 'records' ? 'facts & applications' : phase;
}

export function ActivityPopover() {
  const [open, setOpen, ref] = usePopover();
  const activity = useAppState((s) => s.fileActivity);
  const syncRowMap = useAppState((s) => s.syncRows);
  const syncRows = Object.values(syncRowMap);
  const [now, setNow] = useState(Date.now());
  const processing = activity.filter((r) => r.status === 'processing').length;
  useEffect(() => {
    if (processing === 0) return;
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') setNow(Date.now());
    }, 1000);
    return () => clearInterval(timer);
  }, [processing]);
  let tooltip = 'Activity: idle';
  let pulse = '';
  if (syncRows.length > 0) {
    pulse = 'pulse-blue';
    tooltip = syncRows[0].total > 0 ? `Syncing ${syncRows[0].done}/${syncRows[0].total}` : 'Syncing';
  } else if (processing > 0) {
    pulse = 'pulse-orange';
    tooltip = `Indexing ${processing} ${processing === 1 ? 'file' : 'files'}`;
  }
  return (
    <div className="popover-anchor" ref={ref}>
      <button
        className={`top-button ${pulse}`}
        data-testid="activity-button"
        title={tooltip}
        onClick={() => setOpen(!open)}
      >
        ⟳
      </button>
      {open && (
        <div className="popover" data-testid="activity-popover">
          <h4>Device sync</h4>
          {syncRows.length === 0 && <p className="muted">No sync in progress.</p>}
          {syncRows.map((r) => (
            <p key={`${r.role}:${r.phase}:${r.deviceId}`}>
              {r.role === 'pull'
                ? `Syncing ${syncWhat(r.phase)} from ${r.deviceId.slice(0, 8)}…`
                : `Sending ${syncWhat(r.phase)} to ${r.deviceId.slice(0, 8)}…`}
              {r.role === 'pull' && r.total > 0 ? ` ${Math.min(r.done, r.total)}/${r.total}` : ''}
            </p>
          ))}
          <h4>File activity</h4>
          {activity.length === 0 && <p className="muted">No files indexed this session.</p>}
          {activity.map((r) => (
            <div key={r.filePath} className="activity-row" data-testid="activity-row">
              <span title={r.filePath}>{fileName(r.filePath)}</span>{' '}
              {r.status === 'processing' ? (
                <span className="muted">
                  {formatElapsed(now - (r.processingStartedAt ?? now))} {r.progressMessage ?? ''}
                </span>
              ) : (
                <Outcome row={r} />
              )}
              {r.status === 'failed' && r.error && <div className="bad small">{r.error}</div>}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
