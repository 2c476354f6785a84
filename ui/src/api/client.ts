// One call path to the desktop commands. Optional arguments travel as null, never left out.
import { invoke } from '../ipc';

export function invokeCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(name, args);
}
