// What the Applications page computes from the postings: status counts, the
// filtered list, the document line and the lines of a fact check.
import type { FactCheck, FactCheckIssue, JobPosting, JobPostingInput, PostingDocument, PostingStatus } from '../../api';
import { parseStoredTime } from '../../shell/time';

export const STATUSES: readonly PostingStatus[] = ['saved', 'applied', 'interviewing', 'offer', 'rejected', 'withdrawn'];
export type StatusFilter = PostingStatus | 'All';

export function statusCounts(postings: readonly JobPosting[]): Record<StatusFilter, number> {
  const counts = { All: postings.length } as Record<StatusFilter, number>;
  for (const s of STATUSES) counts[s] = 0;
  for (const p of postings) if (p.status in counts) counts[p.status] += 1;
  return counts;
}

export function filterPostings(postings: readonly JobPosting[], status: StatusFilter, searchText: string): JobPosting[] {
  const needle = searchText.trim().toLowerCase();
  return postings.filter(
    (p) =>
      (status === 'All' || p.status === status) &&
      (needle === '' || [p.company, p.title, p.notes ?? ''].some((field) => field.toLowerCase().includes(needle))),
  );
}

// A local date, or nothing for a missing or unreadable time.
export function shownDate(text: string | null | undefined): string {
  const t = parseStoredTime(text);
  return Number.isNaN(t) ? '' : new Date(t).toLocaleDateString();
}

// Postings the user added are not credited; an agent's are.
export function savedBy(createdBy: string | null): string | null {
  return createdBy && !createdBy.startsWith('user') ? createdBy : null;
}

export function documentLine(doc: PostingDocument): string {
  const n = Array.isArray(doc.fact_refs) ? doc.fact_refs.length : 0;
  const type = doc.document_type ? `${doc.document_type} · ` : '';
  const linked = shownDate(doc.linked_at);
  return `${type}cites ${n} ${n === 1 ? 'fact' : 'facts'}${linked ? ` · linked ${linked}` : ''}`;
}


export function checkHeadline(result: FactCheck): string {
  return result.ok
    ? 'Matches your facts — no issues found.'
    : `${result.summary.errors} error(s), ${result.summary.warnings} warning(s) against your facts:`;
}

export function issueLine(issue: FactCheckIssue): string {
  return `${issue.type.replace(/_/g, ' ')}${issue.line > 0 ? ` (line ${issue.line})` : ''}: ${issue.message}`;
}

export interface PostingDraft {
  company: string;
  title: string;
  url: string;
  status: PostingStatus;
  notes: string;
  text: string;
}

export const EMPTY_DRAFT: PostingDraft = { company: '', title: '', url: '', status: 'saved', notes: '', text: '' };

export function draftOf(p: JobPosting): PostingDraft {
  return { company: p.company, title: p.title, url: p.url ?? '', status: p.status, notes: p.notes ?? '', text: p.text ?? '' };
}

export function canSave(d: PostingDraft): boolean {
  return d.company.trim() !== '' && d.title.trim() !== '';
}

// Every text trimmed; the id only when editing.
export function draftInput(d: PostingDraft, id: string | null): JobPostingInput {
  const input: JobPostingInput = {
    company: d.company.trim(),
    title: d.title.trim(),
    url: d.url.trim(),
    status: d.status,
    notes: d.notes.trim(),
    text: d.text.trim(),
  };
  return id ? { id, ...input } : input;
}
