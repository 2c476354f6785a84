// Routes live in the URL fragment (#/dashboard).
import { useSyncExternalStore } from 'react';

function subscribe(listener: () => void) {
  window.addEventListener('hashchange', listener);
  return () => window.removeEventListener('hashchange', listener);
}

export function currentRoute(hash: string): string {
  const path = hash.replace(/^#/, '').split('?')[0] || '/';
  if (path === '/') return '/dashboard';
  if (path === '/agent' || path === '/setup') return '/agents';
  return path;
}

export function useRoute(): string {
  return useSyncExternalStore(subscribe, () => currentRoute(window.location.hash));
}

export function navigate(path: string) {
  window.location.hash = `#${path}`;
}

// The query part of the route ("tab=Access&n=…"); a new n makes the same request a new value.
export function routeQuery(hash: string): string {
  const at = hash.indexOf('?');
  return at < 0 ? '' : hash.slice(at + 1);
}

export function useRouteQuery(): string {
  return useSyncExternalStore(subscribe, () => routeQuery(window.location.hash));
}
