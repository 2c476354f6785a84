// Rules of the Access tab: who waits for approval, and how a fact domain joins an agent's grants.
import type { ListedAccessScope } from '../../api';

export const ALL_DOMAINS = '*';

export function isPendingApproval(a: ListedAccessScope): boolean {
  return !a.auto_granted && !a.profile_scope && !a.communication_scope && !a.full_rw_scope;
}

// When the agent was granted access; an agent waiting for approval holds no grant, whatever time its
// row was made.
export function grantedText(a: ListedAccessScope): string {
  return isPendingApproval(a) || !a.granted_at ? '—' : a.granted_at;
}

// The new grant list, or null when the text is blank or already granted in any letter case.
export function withDomain(granted: readonly string[], text: string): string[] | null {
  const domain = text.trim();
  if (domain === '') return null;
  if (granted.some((d) => d.toLowerCase() === domain.toLowerCase())) return null;
  return [...granted, domain];
}

export function domainSuggestions(inUse: readonly string[], granted: readonly string[]): string[] {
  const have = new Set(granted.map((d) => d.toLowerCase()));
  return inUse.filter((d) => !have.has(d.toLowerCase()));
}
