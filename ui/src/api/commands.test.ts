// Every command the client sends must be one the program registers; the command table and the
// few commands registered beside it are read from the C++ sources so the two cannot drift apart.
import { afterEach, expect, it, vi } from 'vitest';
import { api } from '.';

afterEach(() => vi.unstubAllGlobals());

const mainSources = import.meta.glob<string>('../../../src/main/*.cpp', { query: '?raw', import: 'default', eager: true });

function registeredCommands(): Set<string> {
  const table = mainSources['../../../src/main/command_table.cpp'] ?? '';
  const names = [...table.matchAll(/\{"([a-z_]+)",\s*[SA],/g)].map((m) => m[1]);
  for (const source of Object.values(mainSources)) {
    names.push(...[...source.matchAll(/registry\.add\("([a-z_]+)"/g)].map((m) => m[1]));
  }
  return new Set(names);
}

async function sentCommands(): Promise<string[]> {
  const sent: string[] = [];
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
    sent.push((JSON.parse(init.body as string) as { cmd: string }).cmd);
    return new Response(JSON.stringify({ ok: true, value: null }));
  });
  for (const member of Object.values(api) as ((...args: unknown[]) => Promise<unknown>)[]) {
    await member('x', 'x', 'x', 'x');
  }
  return sent;
}

it('sends only commands of the command table, one client member per command', async () => {
  const table = registeredCommands();
  expect(table.size).toBeGreaterThan(80);
  const sent = await sentCommands();
  expect(sent).toHaveLength(Object.keys(api).length);
  expect(sent.filter((name) => !table.has(name))).toEqual([]);
  expect(sent.filter((name, i) => sent.indexOf(name) !== i)).toEqual([]);
});
