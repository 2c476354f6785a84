// The banner that asks the user to approve or deny the oldest pending agent access request.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { api, type AccessRequest } from '../api';
import { useAccessRequests } from './queries';
import { store } from './store';

export function cleanAgentId(id: string): string {
  // eslint-disable-next-line no-control-regex
  const clean = id.replace(/[\u0000-\u001f\u007f-\u009f]/g, '');
  return clean.length > 60 ? `${clean.slice(0, 60)}…` : clean;
}

export function wantsText(r: Pick<AccessRequest, 'kind' | 'target'>): { text: string; strong: boolean } {
  if (r.kind === 'fact_domain') {
    return r.target
      ? { text: `read and propose facts in the “${r.target}” domain`, strong: false }
      : { text: 'read and propose facts (it didn’t say which domain)', strong: false };
  }
  switch (r.target) {
    case 'communication':
      return { text: 'communication access — search your vault, facts, tasks and messages', strong: false };
    case 'profile':
      return { text: 'profile access — read and update your profile', strong: false };
    case 'full_rw':
      return { text: 'FULL read/write access — create, edit and delete files in your vault', strong: true };
    default:
      return { text: `“${r.target ?? ''}” access`, strong: true };
  }
}

export function AccessRequestBanner() {
  const requests = useAccessRequests();
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [domain, setDomain] = useState('');
  const list = requests.data ?? [];
  if (list.length === 0) return null;
  const first = list[0];
  const wants = wantsText(first);
  const agent = cleanAgentId(first.agent_id);
  const refresh = () => {
    void client.invalidateQueries({ queryKey: ['accessRequests'] });
    void client.invalidateQueries({ queryKey: ['agentScopes'] });
  };
  const approve = async () => {
    setBusy(true);
    try {
      await api.approveAccessRequest(first.id, first.needs_domain ? domain.trim() : null);
      store.showToast(`Approved ${agent}.`, 'success');
    } catch (e) {
      store.showToast(`Couldn’t approve: ${(e as Error).message}`, 'error');
    } finally {
      setBusy(false);
      refresh();
    }
  };
  const deny = async () => {
    setBusy(true);
    try {
      await api.denyAccessRequest(first.id);
      store.showToast('Denied. The agent stays refused and won’t notify you again about this.', 'info');
    } catch (e) {
      store.showToast(`Couldn’t deny: ${(e as Error).message}`, 'error');
    } finally {
      setBusy(false);
      refresh();
    }
  };
  return (
    <div className="banner access">
      <strong>{agent}</strong> wants <span className={wants.strong ? 'strong-orange' : ''}>{wants.text}</span>
      {first.needs_domain && (
        <input value={domain} placeholder="domain, e.g. career" onChange={(e) => setDomain(e.target.value)} />
      )}
      <button className="primary" disabled={busy || (first.needs_domain === true && domain.trim() === '')} onClick={() => void approve()}>
        Approve
      </button>
      <button disabled={busy} onClick={() => void deny()}>
        Deny
      </button>
      {list.length > 1 && <a href="#/agents">+{list.length - 1} more</a>}
    </div>
  );
}
