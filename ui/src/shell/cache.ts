// The read cache: answers stay fresh for 10 s, a failed read is tried once
// more, nothing refetches on window focus. Marking a key stale marks every
// entry whose key begins with it.
import { QueryClient } from '@tanstack/react-query';

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 10_000, retry: 1, refetchOnWindowFocus: false },
    },
  });
}

// Every cached read's key. A key's first element is its name: marking a name stale marks every
// read whose key begins with it.
export const keys = {
  files: ['files'],
  entities: ['entities'],
  profile: ['profile'],
  graph: ['graph'],
  // Under 'graph', so whatever marks the relationships stale marks the health figures too.
  graphHealth: ['graph', 'health'],
  timeline: ['timeline'],
  tasks: ['tasks'],
  // In the order of api.getTasks: status, offset, limit.
  taskPage: (status: string | null, offset: number, limit: number) => ['tasks', status, offset, limit] as const,
  taskContext: (taskId: string) => ['tasks', 'context', taskId] as const,
  facts: ['facts'],
  factDomains: ['factDomains'],
  postings: ['postings'],
  accessRequests: ['accessRequests'],
  agentScopes: ['agentScopes'],
  agentTokens: ['agentTokens'],
  watchRoots: ['watchRoots'],
  syncRoot: ['watchRoots', 'sync'],
  mcpSetupInfo: ['mcpSetupInfo'],
  mcpPairingCode: ['mcpPairingCode'],
  detectedAgents: ['detectedAgents'],
  mcpTools: ['mcpTools'],
  chatMessages: (limit: number) => ['chatMessages', limit] as const,
  chatReceipts: (messageIds: readonly string[]) => ['chatReceipts', messageIds.join(',')] as const,
  deviceSyncStatus: ['deviceSyncStatus'],
  appVersion: ['appVersion'],
  lastKnownConfig: ['lastKnownConfig'],
  autostart: ['autostart'],
  agentEverConnected: ['agentEverConnected'],
  pairedDevices: ['pairedDevices'],
} as const;

type NameOf<K> = K extends readonly [infer N, ...unknown[]]
  ? N
  : K extends (...args: never[]) => readonly [infer N, ...unknown[]]
    ? N
    : never;
// The names that can be marked stale.
export type KeyName = { [K in keyof typeof keys]: NameOf<(typeof keys)[K]> }[keyof typeof keys];

// Every task and outcome is also an item of the knowledge graph, so a task change is a graph change.
export const TASK_KEYS: readonly KeyName[] = ['tasks', 'entities', 'graph'];

// The cached keys that data areas named by "vault-data-changed" make stale.
export function keysForAreas(areas: readonly string[]): KeyName[] {
  const has = (...names: string[]) => areas.some((a) => a === 'all' || names.includes(a));
  const out = new Set<KeyName>();
  const add = (...names: KeyName[]) => names.forEach((n) => out.add(n));
  if (has('files')) add('files');
  if (has('graph', 'entities')) add('graph', 'entities', 'profile');
  if (has('timeline')) add('timeline');
  if (has('tasks')) add(...TASK_KEYS);
  if (has('facts')) add('facts');
  if (has('postings')) add('postings');
  return [...out];
}

const held = new WeakMap<QueryClient, Set<KeyName>>();

// Marks the keys stale. While a read of a key is on its way, a burst of
// changes (ten thousand files indexed) marks it once more after that read has
// landed, instead of starting a read per change.
export function invalidateKeys(client: QueryClient, names: readonly KeyName[]): void {
  let waiting = held.get(client);
  if (!waiting) {
    waiting = new Set();
    held.set(client, waiting);
  }
  for (const name of names) {
    if (client.isFetching({ queryKey: [name] }) === 0) {
      void client.invalidateQueries({ queryKey: [name] });
      continue;
    }
    if (waiting.has(name)) continue;
    waiting.add(name);
    const later = () => {
      if (client.isFetching({ queryKey: [name] }) > 0) {
        setTimeout(later, 250);
        return;
      }
      waiting?.delete(name);
      void client.invalidateQueries({ queryKey: [name] });
    };
    setTimeout(later, 250);
  }
}

export function invalidateAreas(client: QueryClient, areas: readonly string[]): void {
  invalidateKeys(client, keysForAreas(areas));
}

// What agent write tools change, by tool name, for the activity-log refresh.
export function keysForAgentTool(tool: string): KeyName[] {
  switch (tool) {
    case 'append_daily_log':
      return ['timeline'];
    case 'propose_fact':
    case 'propose_facts':
      return ['facts'];
    case 'update_profile':
    case 'upsert_entity':
      return ['entities', 'graph'];
    case 'create_task':
    case 'update_task':
    case 'delete_task':
    case 'link_outcome_to_task':
    case 'update_task_status':
      return [...TASK_KEYS];
    case 'update_document':
    case 'ingest_structured_data':
    case 'create_document':
    case 'create_data_file':
    case 'batch_upsert_entities':
    case 'batch_add_relationships':
    case 'add_relationship':
      return ['files', 'graph'];
    default:
      return [];
  }
}
