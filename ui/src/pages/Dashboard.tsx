// Dashboard: readiness checklist, the results of the top-bar search and the
// recent timeline.
import { useEffect, useRef, useState } from 'react';
import { api, type Entity, type ProfileSummary } from '../api';
import { excerptText, fileName, markMatches } from '../shell/excerpt';
import { openFileDetails } from '../shell/FileDetails';
import { useAgentEverConnected, useEntities, useFiles, useProfile, useTimeline } from '../shell/queries';
import { store, useAppState } from '../shell/store';
import { localDate, localDateTime } from '../shell/time';

export function profileFilledIn(profile: ProfileSummary | undefined): boolean {
  if (!profile) return false;
  const named = typeof profile.display_name === 'string' && profile.display_name !== 'My Profile';
  const metadata = profile.metadata;
  const hasMetadata =
    metadata !== null && typeof metadata === 'object' && !Array.isArray(metadata) && Object.keys(metadata).length > 0;
  return named || hasMetadata;
}

// The profile entity exists in every vault from the start, so it says nothing
// about whether anything was indexed or written.
export function somethingIndexed(files: readonly unknown[] | undefined, entities: readonly Entity[] | undefined): boolean {
  return (files?.length ?? 0) > 0 || (entities ?? []).some((e) => e.entity_id !== 'profile-default');
}

function Highlighted({ text, search }: { text: string; search: string }) {
  return (
    <>
      {markMatches(text, search).map((piece, i) =>
        piece.match ? (
          <mark key={i} className="match">
            {piece.text}
          </mark>
        ) : (
          <span key={i}>{piece.text}</span>
        ),
      )}
    </>
  );
}

function GettingStarted() {
  const files = useFiles();
  const entities = useEntities();
  const profile = useProfile();
  const running = useAppState((s) => s.mcpServerStatus === 'running');
  // Connected in an earlier session (the program remembers it), or in this one.
  const connectedBefore = useAgentEverConnected().data === true;
  const connected = useAppState((s) => s.agentEverConnected) || connectedBefore;
  const [expanded, setExpanded] = useState(true);
  const foldedOnce = useRef(false);
  const indexed = somethingIndexed(files.data, entities.data);
  const items = [
    { label: 'Files folder configured', done: true, hint: null },
    { label: 'AI tool connector running', done: running, hint: null },
    {
      label: 'At least one document indexed, or one agent-written item',
      done: indexed,
      hint: (
        <>
          <p>Drop a document (.docx, .pdf, .txt, ...) into your files folder, or have a connected AI tool add one directly.</p>
          <button
            onClick={() =>
              api.openVaultFolder().catch((e) => store.showToast(`Could not open the files folder: ${(e as Error).message}`, 'error'))
            }
          >
            Open files folder
          </button>
        </>
      ),
    },
    {
      label: 'An agent connected',
      done: connected,
      hint: (
        <>
          <p>Copy a connection config from Agents → Connect and point Claude Desktop, Cursor, or another AI tool at it.</p>
          <a href="#/agents">Connect Agents</a>
        </>
      ),
    },
    {
      label: 'Profile filled in',
      done: profileFilledIn(profile.data),
      hint: (
        <>
          <p>
            A connected agent will usually ask who you are on its own — or edit profile.md yourself (it's in your files
            folder) in any text editor.
          </p>
          <button onClick={() => api.openProfileFile().catch(() => store.showToast('Could not open profile.md.', 'error'))}>
            Open profile.md
          </button>
        </>
      ),
    },
  ];
  const allDone = items.every((i) => i.done);
  useEffect(() => {
    if (allDone && !foldedOnce.current) {
      foldedOnce.current = true;
      setExpanded(false);
    }
  }, [allDone]);
  return (
    <div className="card" data-testid="getting-started">
      <div className="card-head">
        <h3>Getting Started{allDone ? ' — all set ✓' : ''}</h3>
        <button onClick={() => setExpanded(!expanded)}>{expanded ? 'Hide' : 'Show'}</button>
      </div>
      {expanded && (
        <>
          <p className="muted">What Velmorant needs to be useful to a connected agent.</p>
          <ul className="checklist">
            {items.map((item) => (
              <li key={item.label} className={item.done ? 'done' : ''} data-done={item.done}>
                <span className="box">{item.done ? '☑' : '☐'}</span> <span className="label">{item.label}</span>
                {!item.done && item.hint && <div className="hint">{item.hint}</div>}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function SearchResults() {
  const results = useAppState((s) => s.searchResults);
  const search = useAppState((s) => s.searchText);
  const [expanded, setExpanded] = useState<number | null>(null);
  const card = useRef<HTMLDivElement>(null);
  // The results come below the checklist, often below the fold: a new search
  // brings them into view.
  useEffect(() => {
    if (results.length > 0) card.current?.scrollIntoView({ block: 'start' });
  }, [results]);
  if (results.length === 0) return null;
  return (
    <div className="card" data-testid="search-results" ref={card}>
      <div className="card-head">
        <h3>Search Results ({results.length})</h3>
        <button onClick={() => store.set({ searchResults: [] })}>Clear</button>
      </div>
      {results.map((hit, i) => {
        const content = hit.content ?? '';
        return (
          <div key={`${hit.chunk_id ?? ''}-${i}`} className="result" data-testid="search-result">
            <div className="result-head">
              {hit.source_file ? (
                <button className="link" title={hit.source_file} onClick={() => void openFileDetails(hit.source_file!)}>
                  Source: {fileName(hit.source_file)}
                </button>
              ) : (
                <span>Source: Unknown</span>
              )}
              <span className="muted small">{localDate(hit.created_at)}</span>
            </div>
            {expanded === i ? (
              <div className="pre">{content}</div>
            ) : (
              <div>
                <Highlighted text={excerptText(content, search)} search={search} />
              </div>
            )}
            <button className="link" onClick={() => setExpanded(expanded === i ? null : i)}>
              {expanded === i ? 'Hide Full Chunk' : 'View Full Chunk'}
            </button>
          </div>
        );
      })}
    </div>
  );
}

function RecentActivity() {
  const timeline = useTimeline();
  const events = Array.isArray(timeline.data) ? timeline.data : [];
  return (
    <div className="card">
      <h3>Recent Activity</h3>
      {events.length === 0 ? (
        <div className="empty">
          <p>No activity yet</p>
          <p className="muted">Timeline entries appear once files are indexed or a connected agent logs an update.</p>
        </div>
      ) : (
        events.map((e, i) => (
          <div key={i} className="timeline-row">
            <span className="muted small">{localDateTime(e.timestamp)}</span>{' '}
            <span className="badge">{e.type ?? e.event_type ?? ''}</span> <span>{e.content ?? ''}</span>
          </div>
        ))
      )}
    </div>
  );
}

export function DashboardPage() {
  return (
    <section>
      <div className="page-head">
        <div>
          <h2>Dashboard</h2>
          <p className="muted">At-a-glance status of your files and connected agents.</p>
        </div>
      </div>
      <GettingStarted />
      <SearchResults />
      <RecentActivity />
    </section>
  );
}
