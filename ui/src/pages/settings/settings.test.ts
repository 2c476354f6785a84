import { describe, expect, it } from 'vitest';
import type { WatchRoot } from '../../api';
import { overlapWarning, parsePort, passphraseProblem, syncRootId } from './settings';

const root = (root_id: string): WatchRoot => ({ root_id, label: '', added_at: '', enabled: true, missing: false });

describe('settings checks', () => {
  it('reads the port from leading digits and refuses ports outside 1024-65535', () => {
    expect(parsePort('3002abc')).toEqual({ port: 3002 });
    for (const bad of ['1023', '65536', 'abc', ''])
      expect(parsePort(bad)).toEqual({ error: 'Port must be a number between 1024 and 65535.' });
  });

  it('warns about a folder that is already watched or overlaps one', () => {
    const roots = [root('D:/notes')];
    expect(overlapWarning('D:\\Notes\\', roots)).toMatch(/^The directory you chose is already watched\./);
    expect(overlapWarning('D:/notes/work', roots)).toMatch(/^The folder you chose overlaps/);
    expect(overlapWarning('D:/', roots)).toMatch(/^The folder you chose overlaps/);
    expect(overlapWarning('D:/notes-old', roots)).toBeNull();
  });

  it('checks passphrase length and confirmation', () => {
    expect(passphraseProblem('backup', 'seven77', 'seven77')).toBe('Passphrase must be at least 8 characters.');
    expect(passphraseProblem('backup', 'eightchr', 'eightchX')).toBe('Passphrases do not match.');
    expect(passphraseProblem('restore', 'eightchr', '')).toBeNull();
  });

  it('takes the named sync root, else the first', () => {
    const roots = [root('/a'), root('/b')];
    expect(syncRootId(roots, '/b')).toBe('/b');
    expect(syncRootId(roots, null)).toBe('/a');
    expect(syncRootId(roots, '/gone')).toBe('/a');
  });
});
