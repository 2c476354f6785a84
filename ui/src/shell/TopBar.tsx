// The top bar: the search box (global or a page filter) and the popover buttons.
import { useState } from 'react';
import { api } from '../api';
import { ActivityPopover } from './ActivityPopover';
import { ConnectorPopover } from './ConnectorPopover';
import { NotificationsPopover } from './NotificationsPopover';
import { useRoute } from './router';
import { store, useAppState } from './store';

function searchMode(route: string): { placeholder: string; global: boolean; disabled: boolean } {
  switch (route) {
    case '/files':
      return { placeholder: 'Filter files by name...', global: false, disabled: false };
    case '/graph':
      return { placeholder: 'Filter graph relations by node...', global: false, disabled: false };
    case '/tasks':
      return { placeholder: 'Filter tasks by title, description, or category...', global: false, disabled: false };
    case '/agents':
    case '/settings':
      return { placeholder: `Search is disabled on ${route === '/agents' ? 'Agents' : 'Settings'}`, global: false, disabled: true };
    default:
      return { placeholder: 'Search document contents globally...', global: true, disabled: false };
  }
}

export async function runSearch() {
  const query = store.get().searchText.trim();
  if (query === '') return;
  try {
    const hits = await api.searchMemory(query);
    if (Array.isArray(hits) && hits.length > 0 && hits[0].message === undefined) {
      store.set({ searchResults: hits });
    } else {
      store.set({ searchResults: [] });
      store.showToast('No matching memory chunks found.', 'info');
    }
  } catch {
    store.set({ searchResults: [] });
    store.showToast('Search failed.', 'error');
  }
}

export function TopBar() {
  const route = useRoute();
  const text = useAppState((s) => s.searchText);
  const [searching, setSearching] = useState(false);
  const mode = searchMode(route);
  const go = async () => {
    if (!mode.global) return;
    setSearching(true);
    await runSearch();
    setSearching(false);
  };
  const clear = () => store.set({ searchText: '', searchResults: [] });
  return (
    <header className="topbar">
      <div className="search">
        <input
          type="text"
          data-testid="search-input"
          value={mode.disabled ? '' : text}
          disabled={mode.disabled}
          placeholder={mode.placeholder}
          onChange={(e) => store.set({ searchText: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void go();
            if (e.key === 'Escape') clear();
          }}
        />
        {text !== '' && !mode.disabled && (
          <button className="icon-button" title="Clear (Esc)" onClick={clear}>
            ×
          </button>
        )}
        <button
          className="icon-button"
          data-testid="search-button"
          disabled={!mode.global || searching}
          title={
            mode.disabled
              ? 'Search is off on this page'
              : !mode.global
                ? 'This page filters as you type'
                : searching
                  ? 'Searching…'
                  : 'Search'
          }
          onClick={() => void go()}
        >
          →
        </button>
      </div>
      <ActivityPopover />
      <ConnectorPopover />
      <NotificationsPopover />
    </header>
  );
}
