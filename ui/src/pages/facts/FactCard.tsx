// One fact: its badges, statement, exact values, tags and sources, and the
// buttons its status allows.
import { useState } from 'react';
import { api, type Fact } from '../../api';
import { store } from '../../shell/store';
import { sourcesText, valueText } from './facts';

export interface FactActions {
  // Runs one change: toasts `success`, or the failure, then reads the facts again.
  change: (run: () => Promise<unknown>, success: string) => Promise<void>;
  // Reads the facts again.
  refresh: () => void;
  edit: (fact: Fact, keep?: boolean) => void;
  move: (fact: Fact) => void;
  showDisputes: () => void;
}

function copyId(id: string) {
  navigator.clipboard.writeText(id).then(
    () => store.showToast('Fact ID copied.', 'success'),
    () => store.showToast('Couldn’t copy the fact ID.', 'error'),
  );
}

export function FactFields({ fields, highlight = [] }: { fields: Record<string, unknown>; highlight?: string[] }) {
  const entries = Object.entries(fields ?? {});
  if (entries.length === 0) return null;
  return (
    <dl className="fact-fields">
      {entries.map(([name, value]) => (
        <div key={name} className={highlight.includes(name) ? 'differs' : undefined}>
          <dt>{name}</dt>
          <dd>{valueText(value)}</dd>
        </div>
      ))}
    </dl>
  );
}

export function FactSources({ fact }: { fact: Fact }) {
  if (fact.sources.length === 0) return null;
  return <p className="muted small">Source: {sourcesText(fact)}</p>;
}

function DeleteButton({ fact, actions }: { fact: Fact; actions: FactActions }) {
  const [armed, setArmed] = useState(false);
  return (
    <button
      className={armed ? 'danger' : undefined}
      onMouseLeave={() => setArmed(false)}
      onBlur={() => setArmed(false)}
      onClick={() => {
        if (!armed) {
          setArmed(true);
          return;
        }
        setArmed(false);
        void actions.change(() => api.deleteFact(fact.id), 'Fact deleted.');
      }}
    >
      {armed ? 'Really delete?' : 'Delete'}
    </button>
  );
}

export function FactCard({ fact, facts, actions }: { fact: Fact; facts: readonly Fact[]; actions: FactActions }) {
  const parent = fact.parent_id ? facts.find((f) => f.id === fact.parent_id) : undefined;
  const reject = () => void actions.change(() => api.rejectFact(fact.id), 'Fact rejected.');
  const restore = () => void actions.change(() => api.restoreFact(fact.id), 'Moved back to pending review.');
  return (
    <div className="card fact-card" data-testid={`fact-${fact.id}`}>
      <div className="fact-badges">
        <span className="badge">{fact.domain}</span>
        <span className="muted">{fact.kind}</span>
        <span className="mono muted small" title={fact.id}>
          {fact.id.slice(-8)}
        </span>
        <button className="link small" aria-label={`Copy full ID for fact ${fact.id}`} onClick={() => copyId(fact.id)}>
          copy
        </button>
        {fact.status === 'user_confirmed' && <span className="muted small">· v{fact.version}</span>}
        {fact.disputed && (
          <button
            className="pill orange"
            title="Another source disagrees with this fact. Resolve it in the Disputes tab."
            onClick={actions.showDisputes}
          >
            disputed
          </button>
        )}
      </div>
      <p className="fact-statement">{fact.statement}</p>
      {fact.parent_id && <p className="muted small">Supersedes: {parent ? parent.statement : fact.parent_id}</p>}
      <FactFields fields={fact.fields} />
      {fact.tags.length > 0 && (
        <div>
          {fact.tags.map((t) => (
            <span key={t} className="chip">
              {t}
            </span>
          ))}
        </div>
      )}
      <FactSources fact={fact} />
      <div className="fact-buttons">
        {fact.status === 'inferred' && (
          <>
            <button className="primary" onClick={() => void actions.change(() => api.confirmFact(fact.id), 'Fact confirmed.')}>
              Confirm
            </button>
            <button onClick={() => actions.edit(fact)}>Edit &amp; confirm</button>
            <button onClick={reject}>Reject</button>
          </>
        )}
        {fact.status === 'user_confirmed' && (
          <>
            <button onClick={() => actions.edit(fact)}>Edit</button>
            <button onClick={restore}>Unconfirm</button>
            <button onClick={reject}>Reject</button>
          </>
        )}
        {fact.status === 'rejected' && <button onClick={restore}>Restore</button>}
        {fact.status !== 'inferred' && <DeleteButton fact={fact} actions={actions} />}
        <button title="Change this fact's domain or kind" onClick={() => actions.move(fact)}>
          Move…
        </button>
      </div>
    </div>
  );
}
