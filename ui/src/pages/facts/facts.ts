// What the Facts page computes from the listed facts: tabs and their counts,
// the groups each tab shows, the typing of edited values and the texts of a move.
import type { Fact, FactMove, FactsFileApplied, FactsFilePreview } from '../../api';
import { fileName } from '../../shell/excerpt';

export const TABS = [
  { id: 'pending', label: 'Pending review' },
  { id: 'disputes', label: 'Disputes' },
  { id: 'confirmed', label: 'Confirmed' },
  { id: 'rejected', label: 'Rejected' },
] as const;
export type TabId = (typeof TABS)[number]['id'];

export const SEED_DOMAINS = ['career', 'health', 'finance', 'legal', 'personal'] as const;

export interface Filters {
  domain: string | null;
  // The top bar's search text as typed; trimmed and lower-cased here.
  search: string;
}

export function needleOf(search: string): string {
  return search.trim().toLowerCase();
}

export function matchesSearch(fact: Fact, needle: string): boolean {
  if (needle === '') return true;
  const texts = [fact.id, fact.statement, fact.kind, fact.domain, ...fact.tags];
  for (const s of fact.sources) texts.push(s.file ?? '', s.note ?? '');
  return texts.some((t) => t.toLowerCase().includes(needle));
}

export function inTab(fact: Fact, tab: TabId): boolean {
  switch (tab) {
    case 'pending':
      return fact.status === 'inferred' && !fact.disputed;
    case 'disputes':
      return fact.disputed && fact.dispute_group !== null;
    case 'confirmed':
      return fact.status === 'user_confirmed';
    case 'rejected':
      return fact.status === 'rejected';
  }
}

// Disputed facts by dispute group, groups in the order of their first member.
export function disputeGroups(facts: readonly Fact[], filters: Filters): Fact[][] {
  const groups = new Map<string, Fact[]>();
  for (const f of facts) {
    if (!inTab(f, 'disputes')) continue;
    const key = f.dispute_group as string;
    const members = groups.get(key);
    if (members) members.push(f);
    else groups.set(key, [f]);
  }
  const needle = needleOf(filters.search);
  return [...groups.values()].filter(
    (g) => (filters.domain === null || g[0].domain === filters.domain) && g.some((f) => matchesSearch(f, needle)),
  );
}

// The facts of a tab other than Disputes that pass the filters.
export function tabFacts(facts: readonly Fact[], tab: Exclude<TabId, 'disputes'>, filters: Filters): Fact[] {
  const needle = needleOf(filters.search);
  return facts.filter(
    (f) => inTab(f, tab) && (filters.domain === null || f.domain === filters.domain) && matchesSearch(f, needle),
  );
}

function tabCount(facts: readonly Fact[], tab: TabId, filters: Filters): number {
  return tab === 'disputes' ? disputeGroups(facts, filters).length : tabFacts(facts, tab, filters).length;
}

// "Pending review (3)", or "(1 of 3)" while a search is typed.
export function tabLabel(facts: readonly Fact[], tab: TabId, filters: Filters): string {
  const label = TABS.find((t) => t.id === tab)?.label ?? tab;
  const withSearch = tabCount(facts, tab, filters);
  if (needleOf(filters.search) === '') return `${label} (${withSearch})`;
  return `${label} (${withSearch} of ${tabCount(facts, tab, { ...filters, search: '' })})`;
}

export function domainsOf(facts: readonly Fact[]): string[] {
  return [...new Set(facts.map((f) => f.domain))].sort();
}

export const UNKNOWN_SOURCE = 'Unknown source';

// Pending facts by the file of their first source, groups in the order of their first fact.
export function sourceGroups(facts: readonly Fact[]): { file: string; facts: Fact[] }[] {
  const groups = new Map<string, Fact[]>();
  for (const f of facts) {
    const file = f.sources[0]?.file || UNKNOWN_SOURCE;
    const members = groups.get(file);
    if (members) members.push(f);
    else groups.set(file, [f]);
  }
  return [...groups.entries()].map(([file, members]) => ({ file, facts: members }));
}

// A value as the page shows and edits it: text as it is, anything else as JSON.
export function valueText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// JSON with object keys sorted, so equal values give equal text.
function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    return `{${Object.keys(obj)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(obj[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

function duplicateKey(fact: Fact): string {
  const hasFields = Object.keys(fact.fields ?? {}).length > 0;
  const what = hasFields ? `f${canonical(fact.fields)}` : `s${fact.statement.toLowerCase()}`;
  return JSON.stringify([fact.domain, fact.kind.toLowerCase(), what]);
}

// Possible duplicates: same domain and kind (any case), then the same fields,
// or the same statement (any case) for facts without fields.
export function duplicateGroups(facts: readonly Fact[]): Fact[][] {
  const groups = new Map<string, Fact[]>();
  for (const f of facts) {
    const key = duplicateKey(f);
    const members = groups.get(key);
    if (members) members.push(f);
    else groups.set(key, [f]);
  }
  return [...groups.values()];
}

// Field names whose values differ between the members; a missing field counts as null.
export function differingFields(members: readonly Fact[]): string[] {
  const names: string[] = [];
  for (const m of members) for (const n of Object.keys(m.fields ?? {})) if (!names.includes(n)) names.push(n);
  return names.filter((n) => new Set(members.map((m) => canonical(m.fields?.[n] ?? null))).size > 1);
}

export function sourcesText(fact: Fact): string {
  return fact.sources.map((s) => (s.note ? `${fileName(s.file)} (${s.note})` : fileName(s.file))).join(', ');
}

// One row of the Edit fact modal.
export interface FieldRow {
  name: string;
  value: string;
}

export function rowsOf(fields: Record<string, unknown>): FieldRow[] {
  return Object.entries(fields ?? {}).map(([name, value]) => ({ name, value: valueText(value) }));
}

// A typed value: an untouched old value keeps its type; "true"/"false" become
// booleans; a number only when its own text is what was typed, so "007" and
// "02139" stay text.
export function typedValue(text: string, old: { exists: boolean; value: unknown }): unknown {
  if (old.exists && text === valueText(old.value)) return old.value;
  const t = text.trim();
  if (t === 'true') return true;
  if (t === 'false') return false;
  if (t !== '') {
    const n = Number(t);
    if (Number.isFinite(n) && String(n) === t) return n;
  }
  return text;
}

export function fieldsFromRows(rows: readonly FieldRow[], old: Record<string, unknown>): Record<string, unknown> {
  // A Map, then fromEntries: any name the user types, "__proto__" included, stays an own field.
  const out = new Map<string, unknown>();
  for (const row of rows) {
    const name = row.name.trim();
    const exists = Object.prototype.hasOwnProperty.call(old ?? {}, name);
    out.set(name, typedValue(row.value, { exists, value: exists ? old[name] : undefined }));
  }
  return Object.fromEntries(out);
}

export function tagsFromText(text: string): string[] {
  return text
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

export function canSaveEdit(statement: string, rows: readonly FieldRow[]): boolean {
  return statement.trim() !== '' && rows.every((r) => r.name.trim() !== '');
}

// A domain or kind as the store keeps it.
export function normalizeName(text: string): string {
  return text.trim().toLowerCase().replace(/\s+/g, '_');
}

export function validName(normalized: string): boolean {
  return /^[a-z0-9_-]{1,40}$/.test(normalized);
}

export const NAME_RULE = 'Use letters, digits, “_” or “-” (up to 40 characters).';

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

// What moving `fact` to another domain means, or null when it stays in its domain.
export function moveNotices(fact: Fact, facts: readonly Fact[], domain: string): { visibility: string; detaches: string | null } | null {
  if (domain === fact.domain) return null;
  const visibility =
    `The domain decides which agents can see this fact: agents granted ${fact.domain} will no longer see it, ` +
    `and agents granted ${domain} will` +
    (fact.status === 'user_confirmed' ? ' right away.' : ' (once it’s confirmed).');
  const children = facts.filter((f) => f.parent_id === fact.id).length;
  const consequences: string[] = [];
  if (fact.parent_id) consequences.push('it will be detached from its parent fact');
  if (children > 0) consequences.push(`its ${children} child ${plural(children, 'fact', 'facts')} will be detached from it`);
  if (fact.dispute_group) consequences.push('it will leave its dispute');
  const detaches = consequences.length > 0 ? `Moving it across domains means ${consequences.join(', and ')}.` : null;
  return { visibility, detaches };
}

export function movedToast(domain: string, kind: string, answer: FactMove): string {
  const notes: string[] = [];
  if (answer.status === 'recategorized') {
    if (answer.detached_parent) notes.push('detached from its parent');
    if (answer.detached_children > 0) {
      notes.push(`${answer.detached_children} child ${plural(answer.detached_children, 'fact', 'facts')} detached`);
    }
    if (answer.left_dispute) notes.push('left its dispute');
  }
  return `Moved to ${domain} / ${kind}${notes.length > 0 ? ` (${notes.join(', ')})` : ''}.`;
}

// Runs `step` over the ids one after another; the first failure ends the run.
export async function runInTurn(
  ids: readonly string[],
  step: (id: string) => Promise<unknown>,
  verb: 'Confirmed' | 'Rejected',
): Promise<{ ok: boolean; message: string }> {
  for (let done = 0; done < ids.length; done += 1) {
    try {
      await step(ids[done]);
    } catch (e) {
      return { ok: false, message: `Stopped at ${done} of ${ids.length}: ${String((e as Error)?.message ?? e)}` };
    }
  }
  return { ok: true, message: `${verb} ${ids.length} ${plural(ids.length, 'fact', 'facts')}.` };
}

export function seedRequest(domain: string): string {
  return (
    `Use the "seed_facts" prompt from the Velmorant MCP server (domain: ${domain}) to read my primary documents and ` +
    `propose facts for me to review. If you can't use MCP prompts, do the same with propose_facts: only use my ` +
    `original (non-derived) documents, cite the source file for every fact, copy dates and numbers exactly, and ` +
    `don't propose anything a document doesn't say.`
  );
}

export function previewLine(preview: FactsFilePreview): string {
  const s = preview.summary;
  let line = `${s.create} new · ${s.update} changed · ${s.unchanged} unchanged`;
  if (s.stale > 0) line += ` · ${s.stale} out of date`;
  if (s.error > 0) line += ` · ${s.error} with problems`;
  return line;
}

export function importCount(preview: FactsFilePreview): number {
  return preview.summary.create + preview.summary.update;
}

export function importButton(n: number): string {
  return `Import ${n} ${plural(n, 'change', 'changes')}`;
}

export function appliedLine(result: FactsFileApplied): string {
  const skipped = result.stale + result.error + result.failed.length;
  return (
    `Imported: ${result.created} new, ${result.updated} updated.` +
    (skipped > 0 ? ` ${skipped} block(s) were not applied.` : '')
  );
}

// After an export: the file it wrote, and, when nothing could open it, why.
export function exportedLine(answer: { path: string; facts?: number }, openError: string | null): string {
  const written = `Facts file written to ${answer.path} (${answer.facts ?? 0} facts)`;
  return openError === null ? `${written} and opened in your editor.` : `${written}. ${openError}`;
}
