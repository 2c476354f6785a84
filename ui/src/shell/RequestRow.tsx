// One pending access request with its Approve and Deny buttons: compact in the banner, full
// (with attempts and the last tool tried) on the Agents page.
import { useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { api, type AccessRequest } from '../api';
import { invalidateKeys, keys } from './cache';
import { store } from './store';
import { errorText } from '../ipc';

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

export function RequestRow({ request, compact }: { request: AccessRequest; compact: boolean }) {
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [domain, setDomain] = useState('');
  const domains = useQuery({ queryKey: keys.factDomains, queryFn: api.listFactDomains, enabled: request.needs_domain === true });
  const wants = wantsText(request);
  const agent = cleanAgentId(request.agent_id);
  const attempts = request.attempts ?? 0;
  const decide = async (run: () => Promise<unknown>, done: string, kind: 'success' | 'info', failed: string) => {
    setBusy(true);
    try {
      await run();
      store.showToast(done, kind);
    } catch (e) {
      store.showToast(`${failed}${errorText(e)}`, 'error');
    } finally {
      setBusy(false);
      invalidateKeys(client, ['accessRequests', 'agentScopes']);
    }
  };
  const approve = () =>
    decide(
      () => api.approveAccessRequest(request.id, request.needs_domain ? domain.trim() : null),
      `Approved ${agent}.`,
      'success',
      'Couldn’t approve: ',
    );
  const deny = () =>
    decide(
      () => api.denyAccessRequest(request.id),
      'Denied. The agent stays refused and won’t notify you again about this.',
      'info',
      'Couldn’t deny: ',
    );
  const listId = `domains-${request.id}`;
  return (
    <span className="request-row" data-testid="access-request">
      <strong>{agent}</strong> wants <span className={wants.strong ? 'strong-orange' : ''}>{wants.text}</span>
      {!compact && (
        <span className="muted small">
          {' '}
          asked {attempts} {attempts === 1 ? 'time' : 'times'}
          {request.tool ? ` · last tried ${request.tool}` : ''}
        </span>
      )}
      {request.needs_domain && (
        <>
          <input value={domain} list={listId} placeholder="domain, e.g. career" onChange={(e) => setDomain(e.target.value)} />
          <datalist id={listId}>
            {(domains.data ?? []).map((d) => (
              <option key={d} value={d} />
            ))}
          </datalist>
        </>
      )}
      <button className="primary" disabled={busy || (request.needs_domain === true && domain.trim() === '')} onClick={() => void approve()}>
        Approve
      </button>
      <button disabled={busy} onClick={() => void deny()}>
        Deny
      </button>
    </span>
  );
}
