// The path between this page and the program: commands go as POST /ipc/invoke
// {cmd, args} and answer {ok: true, value} or {ok: false, error}; events arrive
// as server-sent events on /ipc/events. The session cookie rides along on its own.

export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

// The text of a failed call: a command's error text, or whatever else was thrown.
export function errorText(e: unknown): string {
  return String((e as Error)?.message ?? e);
}

type Reply = { ok: true; value: unknown } | { ok: false; error: string };

export async function invoke<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  fetchImpl: typeof fetch = fetch,
): Promise<T> {
  const response = await fetchImpl('/ipc/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify({ cmd, args }),
  });
  if (!response.ok) {
    throw new CommandError(`request refused (HTTP ${response.status})`);
  }
  const reply = (await response.json()) as Reply;
  if (reply.ok) return reply.value as T;
  throw new CommandError(reply.error);
}

export interface EventSourceLike {
  addEventListener(type: string, listener: (event: MessageEvent<string>) => void): void;
  removeEventListener(type: string, listener: (event: MessageEvent<string>) => void): void;
}

let shared: EventSourceLike | undefined;

function events(): EventSourceLike {
  shared ??= new EventSource('/ipc/events');
  return shared;
}

// Calls `handler` with the payload of every `name` event until the returned
// function is called.
export function listen<T>(
  name: string,
  handler: (payload: T) => void,
  source: EventSourceLike = events(),
): () => void {
  const listener = (event: MessageEvent<string>) => {
    let payload: T;
    try {
      payload = JSON.parse(event.data) as T;
    } catch {
      return;
    }
    handler(payload);
  };
  source.addEventListener(name, listener);
  return () => source.removeEventListener(name, listener);
}
