import { describe, expect, it, vi } from 'vitest';
import { CommandError, invoke, listen, type EventSourceLike } from './ipc';

function reply(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

describe('invoke', () => {
  it('posts the command and its arguments and resolves to the value', async () => {
    const fetchImpl = vi.fn(async () => reply(200, { ok: true, value: { db_exists: false } }));
    await expect(invoke('get_last_known_config', { filePath: '/x' }, fetchImpl)).resolves.toEqual({
      db_exists: false,
    });
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/ipc/invoke');
    expect(init.method).toBe('POST');
    expect(JSON.parse(init.body as string)).toEqual({ cmd: 'get_last_known_config', args: { filePath: '/x' } });
  });

  it.each([
    ['a command error text', () => reply(200, { ok: false, error: 'command nope not found' }), 'command nope not found'],
    ['a refused request', () => reply(403, 'forbidden'), 'request refused (HTTP 403)'],
  ])('rejects with %s', async (_name, response, message) => {
    const failure = invoke('nope', {}, async () => response());
    await expect(failure).rejects.toBeInstanceOf(CommandError);
    await expect(failure).rejects.toThrow(message);
  });

  it('resolves a null value (commands that answer nothing)', async () => {
    await expect(invoke('stop', {}, async () => reply(200, { ok: true, value: null }))).resolves.toBeNull();
  });
});

describe('listen', () => {
  class FakeSource implements EventSourceLike {
    listeners = new Map<string, Set<(e: MessageEvent<string>) => void>>();
    addEventListener(type: string, l: (e: MessageEvent<string>) => void) {
      if (!this.listeners.has(type)) this.listeners.set(type, new Set());
      this.listeners.get(type)!.add(l);
    }
    removeEventListener(type: string, l: (e: MessageEvent<string>) => void) {
      this.listeners.get(type)?.delete(l);
    }
    fire(type: string, data: string) {
      for (const l of this.listeners.get(type) ?? []) l(new MessageEvent(type, { data }));
    }
  }

  it('hands parsed payloads of its event to the handler until unsubscribed', () => {
    const source = new FakeSource();
    const seen: unknown[] = [];
    const stop = listen('mcp-agent-log', (p) => seen.push(p), source);
    source.fire('mcp-agent-log', '{"agent":"you"}');
    source.fire('vault-data-changed', '{"area":["facts"]}');
    source.fire('mcp-agent-log', 'not json');
    source.fire('open-agent-access', 'null');
    stop();
    source.fire('mcp-agent-log', '{"agent":"late"}');
    expect(seen).toEqual([{ agent: 'you' }]);
  });
});
