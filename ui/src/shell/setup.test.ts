import { describe, expect, it } from 'vitest';
import type { FolderListing } from '../api';
import { createFoldersQuestion, databaseFolder, missingFolders } from './setup';

// A file system of folders that exist, answering as list_folder does.
function lister(existing: string[]) {
  return async (path: string | null): Promise<FolderListing> => {
    if (path === null) return { path: '/home/u', parent: '/home', entries: [] };
    if (existing.includes(path)) return { path, parent: null, entries: [] };
    throw new Error(`'${path}' is not a folder`);
  };
}

describe('setup folders', () => {
  it.each([
    ['/data/db', '/data/db'],
    ['/data/db/', '/data/db'],
    ['/data/vault.db', '/data'],
  ])('the database path %s is kept in %s', (typed, folder) => {
    expect(databaseFolder(typed)).toBe(folder);
  });

  it('finds the folders that do not exist, with ~ as the home folder', async () => {
    const list = lister(['/home/u/Documents', '/data']);
    expect(await missingFolders(['/data', '~/Documents'], list)).toEqual([]);
    expect(await missingFolders(['/data/new', '~/Documnets', 'relative/path'], list)).toEqual(['/data/new', '~/Documnets']);
    const refused = async () => {
      throw new Error('Cannot open the folder');
    };
    expect(await missingFolders(['/x'], refused)).toEqual([]);
  });

  it('asks with the names of the folders it would create', () => {
    expect(createFoldersQuestion(['~/Documnets'])).toEqual({
      title: 'Create this folder?',
      message:
        'This folder does not exist yet:\n~/Documnets\n\nCheck the spelling: Velmorant creates it and starts from empty. Create it?',
    });
    expect(createFoldersQuestion(['/a', '/b']).message.startsWith('These folders do not exist yet:\n/a\n/b\n\n')).toBe(true);
  });
});
