// The Access tab: pending access requests, bearer tokens, and each agent's scopes and fact domains.
import { useState, type FormEvent } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { api, type ListedAccessScope } from '../../api';
import { keys } from '../../shell/cache';
import { useAccessRequests } from '../../shell/queries';
import { RequestRow } from '../../shell/RequestRow';
import { store } from '../../shell/store';
import { localDateTime } from '../../shell/time';
import { ALL_DOMAINS, domainSuggestions, grantedText, isPendingApproval, withDomain } from './access';
import { errorText } from '../../ipc';

function RequestsCard() {
  const requests = useAccessRequests();
  const list = requests.data ?? [];
  if (list.length === 0) return null;
  return (
    <div className="card">
      <h3>Access requests ({list.length})</h3>
      <p className="muted">
        These agents asked for something they don’t have. Approving grants exactly what is listed, nothing more;
        denying keeps them refused and stops the notifications.
      </p>
      {list.map((r) => (
        <div key={r.id}>
          <RequestRow request={r} compact={false} />
        </div>
      ))}
    </div>
  );
}

function TokensCard() {
  const client = useQueryClient();
  const tokens = useQuery({ queryKey: keys.agentTokens, queryFn: api.getAgentTokens });
  const [agentId, setAgentId] = useState('');
  const [label, setLabel] = useState('');
  const [creating, setCreating] = useState(false);
  const [revoking, setRevoking] = useState(false);
  // The raw token exists only in this answer: once dismissed it cannot be shown again.
  const [minted, setMinted] = useState<string | null>(null);

  const create = async (e: FormEvent) => {
    e.preventDefault();
    const id = agentId.trim();
    if (id === '') {
      store.showToast('Enter an agent id to mint a token for.', 'error');
      return;
    }
    setCreating(true);
    try {
      setMinted(await api.createAgentToken(id, label.trim() || null));
      setAgentId('');
      setLabel('');
    } catch (err) {
      store.showToast(`Failed to create token: ${errorText(err)}`, 'error');
    } finally {
      setCreating(false);
      void client.invalidateQueries({ queryKey: keys.agentTokens });
      void client.invalidateQueries({ queryKey: keys.agentScopes });
    }
  };

  const revoke = async (tokenId: string, name: string) => {
    const yes = await store.ask(
      'Revoke token?',
      `Revoke the token “${name}”? Any agent using it will lose access immediately.`,
      'Revoke',
      'Cancel',
    );
    if (!yes) return;
    setRevoking(true);
    try {
      await api.revokeAgentToken(tokenId);
      store.showToast('Token revoked.', 'success');
    } catch (err) {
      store.showToast(`Failed to revoke token: ${errorText(err)}`, 'error');
    } finally {
      setRevoking(false);
      void client.invalidateQueries({ queryKey: keys.agentTokens });
    }
  };

  const live = (tokens.data ?? []).filter((t) => !t.revoked_at);
  return (
    <div className="card">
      <h3>Agents &amp; Tokens</h3>
      <p className="muted">
        A bearer token gives one remote agent a stable identity that you can revoke on its own; the agent sends it as an
        Authorization: Bearer header. An agent that authenticates with a token is not granted access automatically
        (unlike callers on this computer or with the pairing code alone): approve it in Agents &amp; Access once it
        shows as Pending approval. Once a token exists for an agent id, a request that only announces that name is
        refused. Revoking the token cuts the agent off and keeps the name locked; removing the agent releases it. Agents
        without a token are known only by the name they announce, so give sensitive fact domains to token-protected
        agents.
      </p>
      <form onSubmit={(e) => void create(e)}>
        <label>
          Agent id
          <input value={agentId} placeholder="e.g. laptop-claude-code" onChange={(e) => setAgentId(e.target.value)} />
        </label>
        <label>
          Label (optional)
          <input value={label} placeholder="e.g. work laptop" onChange={(e) => setLabel(e.target.value)} />
        </label>
        <button type="submit" className="primary" disabled={creating}>
          + New token
        </button>
      </form>
      {minted !== null && (
        <div className="token-box" data-testid="minted-token">
          <p>Copy this token now — it won't be shown again.</p>
          <p className="mono">{minted}</p>
          <button
            onClick={() =>
              void navigator.clipboard.writeText(minted).then(
                () => store.showToast('Token copied.', 'success'),
                () => store.showToast('Copy failed', 'error'),
              )
            }
          >
            Copy
          </button>{' '}
          <button onClick={() => setMinted(null)}>Dismiss</button>
        </div>
      )}
      {live.length === 0 ? (
        <p className="muted">No tokens minted yet.</p>
      ) : (
        <table className="table">
          <thead>
            <tr>
              <th>Agent</th>
              <th>Label</th>
              <th>Created</th>
              <th>Last used</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {live.map((t) => (
              <tr key={t.token_id}>
                <td>{t.agent_id}</td>
                <td>{t.label ?? '—'}</td>
                <td>{localDateTime(t.created_at)}</td>
                <td>{t.last_used_at ? localDateTime(t.last_used_at) : 'never'}</td>
                <td>
                  <button className="danger" disabled={revoking} onClick={() => void revoke(t.token_id, t.label ?? t.agent_id)}>
                    Revoke
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function DomainsCell({ agent, inUse }: { agent: ListedAccessScope; inUse: string[] }) {
  const client = useQueryClient();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const granted = agent.fact_domains;
  const save = async (domains: string[]) => {
    setBusy(true);
    try {
      await api.setAgentFactDomains(agent.agent_id, domains);
    } catch (e) {
      store.showToast(`Couldn’t update fact domains: ${errorText(e)}`, 'error');
    } finally {
      setBusy(false);
      void client.invalidateQueries({ queryKey: keys.agentScopes });
    }
  };
  const add = () => {
    const next = withDomain(granted, text);
    setText('');
    if (next) void save(next);
  };
  const listId = `domains-for-${agent.agent_id}`;
  return (
    <td>
      {granted.length === 0 && <span className="muted">none</span>}
      {granted.map((d) => (
        <span key={d} className="chip">
          {d === ALL_DOMAINS ? 'all domains' : d}
          <button
            className="icon-button"
            aria-label={`Revoke ${d}`}
            disabled={busy}
            onClick={() => void save(granted.filter((x) => x !== d))}
          >
            ×
          </button>
        </span>
      ))}
      <input
        value={text}
        list={listId}
        placeholder="add domain"
        aria-label={`Grant ${agent.agent_id} a fact domain`}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && text.trim() !== '' && !busy) add();
        }}
      />
      <datalist id={listId}>
        {domainSuggestions(inUse, granted).map((d) => (
          <option key={d} value={d} />
        ))}
      </datalist>
      <button disabled={busy || text.trim() === ''} onClick={add}>
        Add
      </button>
      {!granted.includes(ALL_DOMAINS) && (
        <button title="Grant every fact domain, including any created later" disabled={busy} onClick={() => void save([ALL_DOMAINS])}>
          All
        </button>
      )}
    </td>
  );
}

interface AgentRowProps {
  agent: ListedAccessScope;
  inUse: string[];
  // One scope change at a time across all agents: every box waits for it.
  updating: boolean;
  setUpdating: (busy: boolean) => void;
}

function AgentRow({ agent, inUse, updating, setUpdating }: AgentRowProps) {
  const client = useQueryClient();
  const [removing, setRemoving] = useState(false);
  const scopes = [
    ['profile_scope', 'Profile'],
    ['communication_scope', 'Communication'],
    ['full_rw_scope', 'Full Read/Write'],
  ] as const;
  // The box shows the asked value until the stored one is read back.
  const [asked, setAsked] = useState<ListedAccessScope | null>(null);
  const shown = asked ?? agent;
  const change = async (key: (typeof scopes)[number][0], value: boolean) => {
    const next = { ...agent, [key]: value };
    setAsked(next);
    setUpdating(true);
    try {
      await api.updateAgentScope(agent.agent_id, next.profile_scope, next.communication_scope, next.full_rw_scope);
    } catch {
      // A refused change shows no message: the boxes show the stored values again.
    } finally {
      await client.invalidateQueries({ queryKey: keys.agentScopes });
      setAsked(null);
      setUpdating(false);
    }
  };
  const remove = async () => {
    const yes = await store.ask(
      'Remove agent?',
      'This removes the agent from the list without blocking it — if it connects again it shows up as a fresh Pending approval entry, like any new agent.' +
        (agent.token_protected
          ? ' Its tokens are deleted too, so the name is no longer protected: anything can claim it again.'
          : '') +
        ' To deny an agent while still recognizing it, uncheck all three boxes instead of removing it.',
      'Remove',
      'Cancel',
    );
    if (!yes) return;
    setRemoving(true);
    try {
      await api.deleteAgentScope(agent.agent_id);
      store.showToast(`Removed “${agent.agent_id}”.`, 'success');
    } catch (e) {
      store.showToast(`Failed to remove agent: ${errorText(e)}`, 'error');
    } finally {
      setRemoving(false);
      for (const key of [keys.agentScopes, keys.agentTokens, keys.accessRequests]) void client.invalidateQueries({ queryKey: key });
    }
  };
  return (
    <tr data-testid={`agent-row-${agent.agent_id}`}>
      <td>
        <strong>{agent.agent_id}</strong>{' '}
        {isPendingApproval(agent) && (
          <span className="pill orange" title="No scopes have been granted yet — check a box above to approve it.">
            Pending approval
          </span>
        )}{' '}
        {agent.token_protected && (
          <span
            className="pill"
            title="A token has been minted for this agent. Requests must present it (Authorization: Bearer …); a request that only claims this name is refused."
          >
            🔒 token required
          </span>
        )}
        {agent.last_seen_ip && (
          <div className="muted small">
            last seen from {agent.last_seen_ip}
            {agent.last_seen_at ? ` at ${localDateTime(agent.last_seen_at)}` : ''}
          </div>
        )}
      </td>
      {scopes.map(([key, label]) => (
        <td key={key}>
          <input
            type="checkbox"
            aria-label={`${label} for ${agent.agent_id}`}
            checked={shown[key]}
            disabled={updating}
            onChange={(e) => void change(key, e.target.checked)}
          />
        </td>
      ))}
      <DomainsCell agent={agent} inUse={inUse} />
      <td>{grantedText(agent)}</td>
      <td>
        <button className="danger" disabled={removing} onClick={() => void remove()}>
          Remove
        </button>
      </td>
    </tr>
  );
}

function AgentsCard() {
  const agents = useQuery({ queryKey: keys.agentScopes, queryFn: api.getAgentScopes });
  const domains = useQuery({ queryKey: keys.factDomains, queryFn: api.listFactDomains });
  const [updating, setUpdating] = useState(false);
  const list = agents.data ?? [];
  return (
    <div className="card">
      <h3>Agents &amp; Access</h3>
      <p className="muted">
        An agent never seen before gets no access at all and shows as Pending approval until you tick a box for it,
        whether it connected directly or with a token; agents granted before this list existed keep working. A denied
        call returns an error the agent sees at once. The agent name is what the client calls itself — a generic name
        such as node means it sent none more specific; tell such agents apart by the “last seen from” address. Fact
        domains are separate from the boxes: an agent sees and proposes facts only in its listed domains, none by
        default, even with Full Read/Write.
      </p>
      {agents.isSuccess && list.length === 0 ? (
        <p className="muted">No agent has connected yet — this list fills in once one does.</p>
      ) : (
        <table className="table">
          <thead>
            <tr>
              <th>Agent</th>
              <th>Profile</th>
              <th>Communication</th>
              <th>Full Read/Write</th>
              <th>Fact domains</th>
              <th>Granted</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((a) => (
              <AgentRow key={a.agent_id} agent={a} inUse={domains.data ?? []} updating={updating} setUpdating={setUpdating} />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

export function AccessTab() {
  return (
    <div data-testid="access-tab">
      <RequestsCard />
      <TokensCard />
      <AgentsCard />
    </div>
  );
}
