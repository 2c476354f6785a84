import { describe, expect, it } from 'vitest';
import type { WatchRoot } from '../../api';
import { backupFailure, readPort } from '../Settings';
import { overlapWarning, syncRootId } from './settings';

const root = (root_id: string): WatchRoot => ({ root_id, label: '', added_at: '', enabled: true, missing: false });

describe('backup and restore failures', () => {
  it.each([
    ['restore', 'restore failed: incorrect passphrase, or not a valid Velmorant backup file', 'Restore failed: incorrect passphrase, or not a valid Velmorant backup file'],
    ['restore', 'Restore database cancelled: not confirmed.', 'Restore failed: Restore database cancelled: not confirmed.'],
    ['restore', 'restore failed', 'Restore failed: unknown error'],
    ['backup', 'disk full', 'Backup failed: disk full'],
  ] as const)('%s answering %j says %j', (kind, error, line) => {
    expect(backupFailure(kind, error)).toBe(line);
  });
});

describe('settings checks', () => {
  it('reads the port from leading digits and refuses ports outside 1024-65535', () => {
    expect(readPort('3002abc')).toBe(3002);
    for (const bad of ['1023', '65536', 'abc', '']) expect(readPort(bad)).toBeNull();
  });

  it('warns about a folder that is already watched or overlaps one', () => {
    const roots = [root('D:/notes')];
    expect(overlapWarning('D:\\Notes\\', roots)).toMatch(/^The directory you chose is already watched\./);
    expect(overlapWarning('D:/notes/work', roots)).toMatch(/^The folder you chose overlaps/);
    expect(overlapWarning('D:/', roots)).toMatch(/^The folder you chose overlaps/);
    expect(overlapWarning('D:/notes-old', roots)).toBeNull();
  });

  it('takes the named sync root, else the first', () => {
    const roots = [root('/a'), root('/b')];
    expect(syncRootId(roots, '/b')).toBe('/b');
    expect(syncRootId(roots, null)).toBe('/a');
    expect(syncRootId(roots, '/gone')).toBe('/a');
  });
});
