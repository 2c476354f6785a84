// Seeding facts through an agent: the request the user pastes to it.
import { useState } from 'react';
import { errorText } from '../../ipc';
import { store } from '../../shell/store';
import { SEED_DOMAINS, seedRequest } from './facts';

export function SeedCard({ onClose }: { onClose?: () => void }) {
  const [domain, setDomain] = useState<string>('career');
  const copy = () =>
    navigator.clipboard.writeText(seedRequest(domain)).then(
      () => store.showToast('Request copied — paste it to your connected agent.', 'success'),
      (e) => store.showToast(`Couldn’t copy: ${errorText(e)}`, 'error'),
    );
  return (
    <div className="card seed-card" data-testid="seed-card">
      <div className="card-head">
        <h3>Seed your facts from your documents</h3>
        {onClose && (
          <button className="icon-button" title="Close" onClick={onClose}>
            ×
          </button>
        )}
      </div>
      <p className="muted">
        A connected agent reads your own source documents once and proposes the facts it finds. Nothing is used until you
        approve it here.
      </p>
      <ol>
        <li>Pick what to seed and copy the request below.</li>
        <li>Paste it to an agent connected to Velmorant (Agents page → Connect).</li>
        <li>Its proposals appear under Pending review as the agent works — agents can’t approve their own.</li>
      </ol>
      <div className="seed-row">
        <select aria-label="Domain to seed" value={domain} onChange={(e) => setDomain(e.target.value)}>
          {SEED_DOMAINS.map((d) => (
            <option key={d} value={d}>
              {d}
            </option>
          ))}
        </select>
        <button className="primary" onClick={() => void copy()}>
          Copy request for my agent
        </button>
      </div>
      {domain !== 'career' && (
        <p className="strong-orange">
          This domain can hold sensitive details. The agent is told to stay with documents clearly about it, but you
          decide what gets confirmed.
        </p>
      )}
    </div>
  );
}
