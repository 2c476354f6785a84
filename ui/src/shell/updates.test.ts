import { describe, expect, it } from 'vitest';
import { NO_FEED, updateStatus } from './updates';

describe('Updates card status', () => {
  it.each([
    [{ state: 'failed', checkedAt: 1, reason: NO_FEED }, "This build doesn't check for updates by itself. Look for the latest version on the project's download page."],
    [{ state: 'failed', checkedAt: 1, reason: 'Could not reach the update server' }, "Couldn't check for updates: Could not reach the update server. You can try again, or look for the latest version on the project's download page."],
    [{ state: 'checking' }, 'Checking…'],
    [{ state: 'idle' }, ''],
  ] as const)('%j says %j', (update, line) => {
    expect(updateStatus(update, null)).toBe(line);
  });

  it('names an available version', () => {
    expect(updateStatus({ state: 'done', checkedAt: 1 }, { available: true, latest_version: '2.0.0', current_version: '1.8.1' })).toBe(
      'Version 2.0.0 is available. You have 1.8.1.',
    );
  });
});
