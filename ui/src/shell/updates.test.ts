import { describe, expect, it } from 'vitest';
import { NO_FEED, updatesCardTexts } from './updates';

const CHECKS = "Velmorant checks the project's download server for a newer version when it starts and every six hours. The request carries only this app's version and your operating system, never anything from your vault, and nothing is ever installed without you.";

describe('Updates card', () => {
  it.each([
    [
      { state: 'failed', checkedAt: 1, reason: NO_FEED },
      "This build doesn't check for updates by itself. Look for the latest version on the project's download page.",
      '',
      false,
    ],
    [
      { state: 'failed', checkedAt: 1, reason: 'Could not reach the update server' },
      CHECKS,
      "Couldn't check for updates: Could not reach the update server. You can try again, or look for the latest version on the project's download page.",
      true,
    ],
    [{ state: 'checking' }, CHECKS, 'Checking…', true],
    [{ state: 'idle' }, CHECKS, '', true],
  ] as const)('%j says %j, then %j, offering a check: %s', (update, intro, status, canCheck) => {
    expect(updatesCardTexts(update, null)).toEqual({ intro, status, canCheck });
  });

  it('names an available version', () => {
    const texts = updatesCardTexts({ state: 'done', checkedAt: 1 }, { available: true, latest_version: '2.0.0', current_version: '1.8.1' });
    expect(texts.status).toBe('Version 2.0.0 is available. You have 1.8.1.');
  });
});
