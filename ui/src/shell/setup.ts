// Setup's check of the two folders: a folder that does not exist yet is made
// only after the user has seen its name (a mistyped one would silently become
// a new, empty vault).
import type { FolderListing } from '../api';
import { errorText } from '../ipc';
import { toDatabaseFile } from './storage';

type ListFolder = (path: string | null) => Promise<FolderListing>;

// The folder that holds the database file of a typed database path.
export function databaseFolder(typed: string): string {
  const file = toDatabaseFile(typed);
  const cut = file.lastIndexOf('/');
  return cut > 0 ? file.slice(0, cut) : file;
}

// The folders among `folders` that do not exist yet, "~" read as the home
// folder. A folder that cannot be checked (a relative path, no access) is left
// for the start to report with its own reason.
export async function missingFolders(folders: string[], list: ListFolder): Promise<string[]> {
  let home: string | null = null;
  const missing: string[] = [];
  for (const typed of folders) {
    let path = typed;
    if (typed === '~' || typed.startsWith('~/')) {
      home ??= (await list(null).catch(() => null))?.path ?? null;
      if (home === null) continue;
      path = home + typed.slice(1);
    }
    if (!path.startsWith('/')) continue;
    try {
      await list(path);
    } catch (e) {
      if (errorText(e).endsWith('is not a folder') && !missing.includes(typed)) missing.push(typed);
    }
  }
  return missing;
}

export function createFoldersQuestion(missing: string[]): { title: string; message: string } {
  const one = missing.length === 1;
  return {
    title: one ? 'Create this folder?' : 'Create these folders?',
    message:
      `${one ? 'This folder does not exist yet' : 'These folders do not exist yet'}:\n${missing.join('\n')}\n\n` +
      `Check the spelling: Velmorant creates ${one ? 'it' : 'them'} and starts from empty. Create ${one ? 'it' : 'them'}?`,
  };
}
