import { describe, expect, it } from 'vitest';
import { createQueryClient } from './cache';
import { onAgentLog, onChatMessage } from './events';
import { cleanAgentId } from './RequestRow';
import { Store } from './store';

describe('agent events', () => {
  it('keeps the 100 newest log entries, newest first', () => {
    const store = new Store();
    const client = createQueryClient();
    for (let i = 0; i < 105; i += 1) onAgentLog(store, client, { agent: 'a', tool: `t${i}`, response: 'ok' });
    const log = store.get().agentLog;
    expect(log).toHaveLength(100);
    expect([log[0].tool, log[99].tool]).toEqual(['t104', 't5']);
    expect(store.get().agentEverConnected).toBe(true);
  });

  it('adds a live chat message once and tells the user about agent messages only', () => {
    const store = new Store();
    const client = createQueryClient();
    const m = { id: 'm1', agent_id: 'agent-a', body: 'hi', created_at: '2026-01-01 10:00:00' };
    onChatMessage(store, client, m);
    onChatMessage(store, client, m);
    onChatMessage(store, client, { id: 'm2', agent_id: 'human', body: 'yo', created_at: '2026-01-01 10:00:01' });
    expect(store.get().liveChat.map((x) => x.id)).toEqual(['m2', 'm1']);
    expect(store.get().notifications.map((n) => n.title)).toEqual(['agent-a says: hi']);
  });

  it('shows an agent id without control characters, cut at 60', () => {
    expect(cleanAgentId('evil\nagent\u0007')).toBe('evilagent');
    expect(cleanAgentId('x'.repeat(70))).toBe(`${'x'.repeat(60)}…`);
  });
});
