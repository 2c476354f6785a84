// Facts: the review queue of what agents propose about the user, the disputes
// between versions, the confirmed and rejected facts, and the facts file.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { api, type Fact } from '../../api';
import { errorText } from '../../ipc';
import { invalidateKeys } from '../../shell/cache';
import { fileName } from '../../shell/excerpt';
import { useFacts } from '../../shell/queries';
import { store, useAppState } from '../../shell/store';
import { DisputeCard } from './DisputeCard';
import { EditFactModal } from './EditFactModal';
import { FactCard, type FactActions } from './FactCard';
import { FactsFileModal } from './FactsFileModal';
import {
  disputeGroups,
  domainsOf,
  duplicateGroups,
  runInTurn,
  sourceGroups,
  tabFacts,
  tabLabel,
  TABS,
  type Filters,
  type TabId,
} from './facts';
import { MoveFactModal } from './MoveFactModal';
import { SeedCard } from './SeedCard';
import './facts.css';

const EMPTY: Record<TabId, [string, string]> = {
  pending: [
    'Nothing waiting for review',
    'When a connected agent calls propose_fact — for example while putting together a resume or a form — its proposals land here. Agents can’t use a fact until you confirm it.',
  ],
  disputes: [
    'No disputes',
    'When two of your documents disagree (different dates, titles or numbers) the agent proposes both versions and they appear here side by side, for you to pick the right one.',
  ],
  confirmed: [
    'No confirmed facts yet',
    'Confirmed facts are what agents build resumes, forms and summaries from, instead of copying earlier generated documents.',
  ],
  rejected: ['Nothing rejected', 'Facts you reject stay here so an agent that proposes them again is told you already said no.'],
};

function EmptyState({ tab, filters, clearDomain }: { tab: TabId; filters: Filters; clearDomain: () => void }) {
  const search = filters.search.trim();
  const label = TABS.find((t) => t.id === tab)?.label.toLowerCase() ?? tab;
  const [title, text] =
    search !== ''
      ? [`No facts match “${search}”`, 'Try a different search, or clear it to see matching facts.']
      : filters.domain !== null
        ? [
            `No ${label} facts in ${filters.domain}`,
            'Choose another domain or clear the domain filter to see facts from all domains.',
          ]
        : EMPTY[tab];
  return (
    <div className="empty" data-testid="facts-empty">
      <h3>{title}</h3>
      <p className="muted">{text}</p>
      {search !== '' && <button onClick={() => store.set({ searchText: '', searchResults: [] })}>Clear search</button>}{' '}
      {filters.domain !== null && <button onClick={clearDomain}>Clear domain</button>}
    </div>
  );
}

function PendingGroups({ facts, all, actions }: { facts: Fact[]; all: Fact[]; actions: FactActions }) {
  const [running, setRunning] = useState(false);
  const runAll = async (group: Fact[], verb: 'Confirmed' | 'Rejected') => {
    setRunning(true);
    const step = verb === 'Confirmed' ? (id: string) => api.confirmFact(id) : (id: string) => api.rejectFact(id);
    const outcome = await runInTurn(
      group.map((f) => f.id),
      step,
      verb,
    );
    store.showToast(outcome.message, outcome.ok ? 'success' : 'error');
    setRunning(false);
    actions.refresh();
  };
  return (
    <>
      {sourceGroups(facts).map((g) => (
        <div key={g.file} className="source-group">
          <div className="source-head">
            <strong title={g.file}>{fileName(g.file)}</strong>
            <button disabled={running} onClick={() => void runAll(g.facts, 'Confirmed')}>
              Confirm all ({g.facts.length})
            </button>
            <button disabled={running} onClick={() => void runAll(g.facts, 'Rejected')}>
              Reject all ({g.facts.length})
            </button>
          </div>
          {g.facts.map((f) => (
            <FactCard key={f.id} fact={f} facts={all} actions={actions} />
          ))}
        </div>
      ))}
    </>
  );
}

function DuplicateGroups({ facts, all, actions }: { facts: Fact[]; all: Fact[]; actions: FactActions }) {
  return (
    <>
      {duplicateGroups(facts).map((g) =>
        g.length === 1 ? (
          <FactCard key={g[0].id} fact={g[0]} facts={all} actions={actions} />
        ) : (
          <div key={g[0].id} className="duplicates" data-testid="duplicate-group">
            <p className="strong-orange">{g.length} possible duplicates share the same kind and fields</p>
            {g.map((f) => (
              <FactCard key={f.id} fact={f} facts={all} actions={actions} />
            ))}
          </div>
        ),
      )}
    </>
  );
}

export function FactsPage() {
  const client = useQueryClient();
  const facts = useFacts();
  const search = useAppState((s) => s.searchText);
  const [tab, setTab] = useState<TabId>('pending');
  const [domain, setDomain] = useState<string | null>(null);
  const [seedShown, setSeedShown] = useState(false);
  const [fileOpen, setFileOpen] = useState(false);
  const [editing, setEditing] = useState<{ fact: Fact; keep: boolean } | null>(null);
  const [moving, setMoving] = useState<Fact | null>(null);
  const [disputeBusy, setDisputeBusy] = useState(false);

  const all = facts.data ?? [];
  const filters: Filters = { domain, search };
  const domains = domainsOf(all);
  const refresh = () => invalidateKeys(client, ['facts', 'factDomains']);
  const actions: FactActions = {
    change: async (run, success) => {
      try {
        await run();
        store.showToast(success, 'success');
        refresh();
      } catch (e) {
        store.showToast(`Couldn’t update the fact: ${errorText(e)}`, 'error');
      }
    },
    refresh,
    edit: (fact, keep = false) => setEditing({ fact, keep }),
    move: setMoving,
    showDisputes: () => setTab('disputes'),
  };

  const listedEmpty = facts.isSuccess && all.length === 0;
  const disputes = tab === 'disputes' ? disputeGroups(all, filters) : [];
  const shown = tab === 'disputes' ? [] : tabFacts(all, tab, filters);
  const empty = tab === 'disputes' ? disputes.length === 0 : shown.length === 0;

  return (
    <section className="facts">
      <div className="page-head">
        <div>
          <h2>Facts</h2>
          <p className="muted">
            Claims agents have proposed about you. Only facts you confirm are available for building resumes, forms and
            summaries.
          </p>
        </div>
        <div className="head-actions">
          <button title="Review or edit your facts in a text editor" onClick={() => setFileOpen(true)}>
            Facts file…
          </button>
          <button onClick={() => setSeedShown(!seedShown)}>Seed from documents</button>
          <button onClick={() => void facts.refetch()}>Refresh</button>
        </div>
      </div>
      {(seedShown || listedEmpty) && <SeedCard onClose={seedShown ? () => setSeedShown(false) : undefined} />}
      {facts.isError && <p className="bad">{errorText(facts.error)}</p>}
      <div className="facts-bar">
        <div className="tabs" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.id}
              role="tab"
              aria-selected={t.id === tab}
              className={t.id === tab ? 'tab active' : 'tab'}
              onClick={() => setTab(t.id)}
            >
              {tabLabel(all, t.id, filters)}
            </button>
          ))}
        </div>
        {domains.length > 1 && (
          <select aria-label="Domain" value={domain ?? ''} onChange={(e) => setDomain(e.target.value || null)}>
            <option value="">All domains</option>
            {domains.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        )}
      </div>
      {empty ? (
        <EmptyState tab={tab} filters={filters} clearDomain={() => setDomain(null)} />
      ) : tab === 'pending' ? (
        <PendingGroups facts={shown} all={all} actions={actions} />
      ) : tab === 'disputes' ? (
        disputes.map((g) => (
          <DisputeCard key={g[0].dispute_group} members={g} actions={actions} busy={disputeBusy} setBusy={setDisputeBusy} />
        ))
      ) : (
        <DuplicateGroups facts={shown} all={all} actions={actions} />
      )}
      {editing && (
        <EditFactModal fact={editing.fact} keep={editing.keep} actions={actions} onClose={() => setEditing(null)} />
      )}
      {moving && <MoveFactModal fact={moving} facts={all} actions={actions} onClose={() => setMoving(null)} />}
      {fileOpen && <FactsFileModal onClose={() => setFileOpen(false)} refresh={refresh} />}
    </section>
  );
}
