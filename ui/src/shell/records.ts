// The records the store keeps that its writers (the event handlers, the
// update check) also build: they sit below all of them, so the store needs
// none of its writers.

// One call of an agent, as the connector reports it.
export interface AgentLogEntry {
  timestamp?: string;
  agent?: string;
  ip_address?: string;
  tool?: string;
  arguments?: string;
  message?: string;
  response?: string;
}

// Where the update check stands.
export type UpdateState =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'done'; checkedAt: number }
  | { state: 'failed'; checkedAt: number; reason: string };
