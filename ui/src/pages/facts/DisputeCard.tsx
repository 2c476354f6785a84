// One dispute: the versions that disagree side by side, and the ways to settle it.
import { api, type Fact } from '../../api';
import { differingFields } from './facts';
import { FactFields, FactSources, type FactActions } from './FactCard';

export const KEPT_TOAST = 'Kept this version; the conflicting ones were rejected.';

interface Props {
  members: Fact[];
  actions: FactActions;
  // One call of the dispute cards at a time: every button waits for it.
  busy: boolean;
  setBusy: (busy: boolean) => void;
}

export function DisputeCard({ members, actions, busy, setBusy }: Props) {
  const differs = differingFields(members);
  const first = members[0];
  const run = async (call: () => Promise<unknown>, success: string) => {
    setBusy(true);
    try {
      await actions.change(call, success);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="card dispute" data-testid={`dispute-${first.dispute_group}`}>
      <div className="fact-badges">
        <span className="pill orange">sources disagree</span>
        <span className="badge">{first.domain}</span>
        <span className="muted">{first.kind}</span>
        {differs.length > 0 && <span className="muted small">· differs in: {differs.join(', ')}</span>}
      </div>
      <p className="muted">
        These can’t all be right. Pick the version to keep — the others will be rejected — or say they’re not actually in
        conflict.
      </p>
      <div className="dispute-members">
        {members.map((m) => (
          <div key={m.id} className="dispute-member">
            <p className="small muted">{m.status === 'user_confirmed' ? `Confirmed · v${m.version}` : 'Proposed'}</p>
            <p className="fact-statement">{m.statement}</p>
            <FactFields fields={m.fields} highlight={differs} />
            <FactSources fact={m} />
            <div className="fact-buttons">
              <button className="primary" disabled={busy} onClick={() => void run(() => api.resolveFactDispute(m.id), KEPT_TOAST)}>
                Keep this one
              </button>
              <button disabled={busy} onClick={() => actions.edit(m, true)}>
                Edit &amp; keep
              </button>
              {m.status !== 'user_confirmed' && (
                <button disabled={busy} onClick={() => void run(() => api.rejectFact(m.id), 'Fact rejected.')}>
                  Reject
                </button>
              )}
            </div>
          </div>
        ))}
      </div>
      <button disabled={busy} onClick={() => void run(() => api.dismissFactDispute(first.id), 'Kept as separate facts.')}>
        Not a conflict — keep all as separate facts
      </button>
    </div>
  );
}
