import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { ChatMessage, ListedAccessScope, McpSetupInfo } from '../../api';
import { grantedText, withDomain, isPendingApproval } from './access';
import { filterActivity, toolLine } from './activity';
import { mergeMessages, moreAfterFirstRead, moreAfterOlderPage, receiptMark } from './chat';
import { ChatMessageView } from './ChatMessageView';
import { addressChoices, chosenAddress, configBlocks, endpointUrls } from './connection';

const msg = (id: string, created_at: string, agent_id = 'agent-a', body = id): ChatMessage => ({ id, agent_id, body, created_at });

describe('chat', () => {
  it('shows an agent message carrying markup as text', () => {
    const html = renderToStaticMarkup(
      <ChatMessageView message={msg('m1', '2026-01-01 10:00:00', 'evil', '<img src=x onerror=alert(1)>\nsecond line')} />,
    );
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;\nsecond line');
  });

  it('merges the first read, live messages and older pages without repeats, oldest first', () => {
    const merged = mergeMessages(
      [msg('b', '2026-01-01 10:00:02'), msg('a', '2026-01-01 10:00:01')],
      [msg('c', '2026-01-01 10:00:03'), msg('b', '2026-01-01 10:00:02')],
      [msg('z', '2025-12-31 09:00:00')],
    );
    expect(merged.map((m) => m.id)).toEqual(['z', 'a', 'b', 'c']);
  });

  it('keeps the order the store gave to messages of the same second', () => {
    const sameSecond = [msg('reply', '2026-01-01 10:00:00', 'human'), msg('question', '2026-01-01 10:00:00')];
    expect(mergeMessages(sameSecond, [], []).map((m) => m.id)).toEqual(['question', 'reply']);
  });

  it.each([
    ['a first read of 50 keeps older pages on offer', moreAfterFirstRead(50), true],
    ['a first read of 49 is everything', moreAfterFirstRead(49), false],
    ['an older page of 51 keeps the button', moreAfterOlderPage(51), true],
    ['an older page of 12 removes it', moreAfterOlderPage(12), false],
  ])('%s', (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });

  it('reads receipt times as UTC and tells shown from acknowledged', () => {
    const shown = receiptMark({ agent_id: 'a', delivered_at: '2025-03-01 10:00:00', acked_at: null, delivery_count: 2 });
    const local = new Date(Date.UTC(2025, 2, 1, 10, 0, 0)).toLocaleString();
    expect(shown).toMatchObject({ text: 'shown, not acknowledged', acknowledged: false });
    expect(shown.tooltip).toBe(`Shown 2 time(s), last first at ${local}; not acknowledged`);
    const acked = receiptMark({ agent_id: 'a', delivered_at: '2025-03-01 09:00:00', acked_at: '2025-03-01 10:00:00', delivery_count: 1 });
    expect(acked).toMatchObject({ text: 'acknowledged', acknowledged: true, tooltip: `Acknowledged ${local}` });
  });

  it('marks a message nobody has seen', () => {
    const html = renderToStaticMarkup(<ChatMessageView message={msg('m', '2026-01-01 10:00:00', 'human')} receipts={[]} />);
    expect(html).toContain('You');
    expect(html).toContain('Not seen by any agent yet');
  });
});

describe('connection', () => {
  const info = (lan_access: boolean): McpSetupInfo => ({
    port: 3001,
    hostname: 'box',
    localhost_base: 'http://127.0.0.1:3001',
    recommended_lan_ipv4_addresses: [{ ip: '192.168.1.5', interface: 'wlan0' }],
    other_ipv4_addresses: [{ ip: '172.17.0.1', interface: 'docker0' }],
    lan_ipv4_addresses: ['192.168.1.5'],
    primary_lan_ipv4: '192.168.1.5',
    localhost_endpoints: { streamable_http: '', sse: '', legacy_rpc: '', health: '' },
    lan_endpoints: null,
    lan_access,
  });

  it('groups LAN and virtual addresses only while network access is on', () => {
    expect(addressChoices(info(true)).map((c) => [c.group, c.label])).toEqual([
      ['This computer', '127.0.0.1 — This PC (recommended)'],
      ['LAN — Wi‑Fi / Ethernet', '192.168.1.5 — wlan0'],
      ['Virtual adapters (advanced)', '172.17.0.1 — docker0'],
    ]);
    // Turning access off while a LAN address is chosen falls back to this computer.
    const off = addressChoices(info(false));
    expect(off).toHaveLength(1);
    expect(chosenAddress(off, '192.168.1.5').host).toBe('127.0.0.1');
  });

  it('adds the pairing code for other hosts only, and never to the health check', () => {
    expect(endpointUrls('127.0.0.1', 3001, 'K3Y')).toEqual({
      base: 'http://127.0.0.1:3001',
      streamable_http: 'http://127.0.0.1:3001/mcp',
      sse: 'http://127.0.0.1:3001/sse',
      legacy_rpc: 'http://127.0.0.1:3001/rpc',
      health: 'http://127.0.0.1:3001/health',
    });
    const lan = endpointUrls('192.168.1.5', 3001, 'K3Y');
    expect([lan.streamable_http, lan.sse, lan.legacy_rpc, lan.health]).toEqual([
      'http://192.168.1.5:3001/mcp?pairing_code=K3Y',
      'http://192.168.1.5:3001/sse?pairing_code=K3Y',
      'http://192.168.1.5:3001/rpc?pairing_code=K3Y',
      'http://192.168.1.5:3001/health',
    ]);
  });

  it('builds ready configurations from the chosen URLs', () => {
    const urls = endpointUrls('127.0.0.1', 4000, null);
    const [cursor, claude, , sse, codex] = configBlocks(urls, '127.0.0.1', false);
    expect(JSON.parse(cursor.text)).toEqual({ mcpServers: { 'velmorant-drive': { url: 'http://127.0.0.1:4000/mcp' } } });
    expect(cursor.text).toContain('\n  "mcpServers"');
    expect(JSON.parse(claude.text).mcpServers['velmorant-drive'].args).toEqual(['-y', 'mcp-remote@0.8.1', 'http://127.0.0.1:4000/sse']);
    expect(claude.path).toBe('~/.config/Claude/claude_desktop_config.json');
    expect(sse.text).toBe('SSE URL: http://127.0.0.1:4000/sse\n\nLegacy JSON-RPC POST: http://127.0.0.1:4000/rpc');
    expect(codex.text).toBe('[mcp_servers.velmorant-drive]\nurl = "http://127.0.0.1:4000/mcp"');
  });
});

describe('access', () => {
  const agent = (over: Partial<ListedAccessScope>): ListedAccessScope => ({
    agent_id: 'a',
    profile_scope: false,
    communication_scope: false,
    full_rw_scope: false,
    granted_at: '',
    last_seen_ip: null,
    last_seen_at: null,
    auto_granted: false,
    fact_domains: [],
    token_protected: false,
    ...over,
  });

  it.each([
    [{}, true],
    [{ auto_granted: true }, false],
    [{ communication_scope: true }, false],
  ])('an agent %j waits for approval: %s', (over, expected) => {
    expect(isPendingApproval(agent(over))).toBe(expected);
  });

  it.each([
    [{ granted_at: '2026-12-01 10:00:00' }, '—'],
    [{ granted_at: '2026-12-01 10:00:00', profile_scope: true }, '2026-12-01 10:00:00'],
    [{ granted_at: '2026-12-01 10:00:00', auto_granted: true }, '2026-12-01 10:00:00'],
    [{ full_rw_scope: true }, '—'],
  ])('an agent %j shows %j as granted', (over, expected) => {
    expect(grantedText(agent(over))).toBe(expected);
  });

  it.each([
    [['career'], 'Career', null],
    [['career'], '   ', null],
    [['career'], ' health ', ['career', 'health']],
  ])('adding to %j the text %j gives %j', (granted, text, expected) => {
    expect(withDomain(granted, text)).toEqual(expected);
  });
});

describe('activity', () => {
  it('filters by tool or agent in any letter case', () => {
    const entries = [
      { agent: 'Claude', tool: 'search_memory' },
      { agent: 'cursor', tool: 'post_message' },
    ];
    expect(filterActivity(entries, 'CLAU').map((e) => e.agent)).toEqual(['Claude']);
    expect(filterActivity(entries, 'message').map((e) => e.agent)).toEqual(['cursor']);
  });

  it('marks optional tool parameters', () => {
    const line = toolLine({
      name: 'read_messages',
      description: 'Reads the board',
      inputSchema: { properties: { limit: {}, since: {} }, required: ['limit'] },
    });
    expect(line).toBe('read_messages (limit, since?) — Reads the board');
  });
});
