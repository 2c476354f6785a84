import { renderToStaticMarkup } from 'react-dom/server';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';
import type { JobPosting } from '../../api';
import { canSave, documentLine, draftInput, EMPTY_DRAFT, filterPostings, issueLine, savedBy, shownDate, statusCounts } from './applications';
import { PostingCard } from './PostingCard';

const posting = (id: string, patch: Partial<JobPosting> = {}): JobPosting => ({
  id,
  company: 'Acme',
  title: 'Platform Engineer',
  url: null,
  status: 'saved',
  notes: null,
  has_text: false,
  text_chars: 0,
  created_by: 'user (desktop app)',
  created_at: '2025-03-01T09:00:00+00:00',
  updated_at: '2025-03-01T09:00:00+00:00',
  applied_at: null,
  documents: [],
  ...patch,
});

const render = (p: JobPosting) =>
  renderToStaticMarkup(
    <QueryClientProvider client={new QueryClient()}>
      <PostingCard posting={p} checks={{}} setCheck={() => {}} onEdit={() => {}} />
    </QueryClientProvider>,
  );

describe('applications', () => {
  const list = [
    posting('a', { status: 'applied', notes: 'Referred by Ana' }),
    posting('b', { company: 'Initech', title: 'Ops', status: 'applied' }),
    posting('c', { company: 'Globex', status: 'offer' }),
  ];

  it('counts every status regardless of the search and filters by status and search', () => {
    expect(statusCounts(list)).toEqual({ All: 3, saved: 0, applied: 2, interviewing: 0, offer: 1, rejected: 0, withdrawn: 0 });
    expect(filterPostings(list, 'applied', '').map((p) => p.id)).toEqual(['a', 'b']);
    expect(filterPostings(list, 'All', '  ANA ').map((p) => p.id)).toEqual(['a']);
    expect(filterPostings(list, 'offer', 'ops')).toEqual([]);
  });

  it.each([
    [{ file: '/v/cv.md', document_type: 'cv', fact_refs: ['fact-1'], linked_at: null }, 'cv · cites 1 fact'],
    [{ file: '/v/l.md', document_type: null, fact_refs: ['fact-1', 'fact-2'], linked_at: 'garbage' }, 'cites 2 facts'],
  ])('describes a linked document', (doc, line) => {
    expect(documentLine(doc)).toBe(line);
  });

  it('writes issue lines without a line 0 and with blanks for underscores', () => {
    expect(issueLine({ type: 'uncited_claim', line: 0, message: 'No fact', severity: 'warning' })).toBe('uncited claim: No fact');
    expect(issueLine({ type: 'title_inflation', line: 3, message: 'Senior', severity: 'error' })).toBe(
      'title inflation (line 3): Senior',
    );
  });

  it('credits agents but not the user and shows no unreadable date', () => {
    expect(savedBy('user (desktop app)')).toBeNull();
    expect(savedBy('claude')).toBe('claude');
    expect(savedBy(null)).toBeNull();
    expect(shownDate('not a date')).toBe('');
    expect(shownDate(null)).toBe('');
  });

  it('saves trimmed texts, and the id only when editing', () => {
    const draft = { ...EMPTY_DRAFT, company: ' Acme ', title: ' Dev', notes: '  ' };
    expect(canSave({ ...draft, title: '  ' })).toBe(false);
    expect(draftInput(draft, null)).toEqual({ company: 'Acme', title: 'Dev', url: '', status: 'saved', notes: '', text: '' });
    expect(Object.keys(draftInput(draft, 'job-1'))[0]).toBe('id');
  });

  it('renders an agent posting as text, with its documents', () => {
    const html = render(
      posting('x', {
        company: '<img src=x onerror=alert(1)>',
        created_by: 'scout',
        notes: '<script>bad()</script>',
        documents: [{ file: '/v/letters/acme.md', document_type: 'cover', fact_refs: ['fact-1'], linked_at: null }],
      }),
    );
    expect(html).not.toContain('<img');
    expect(html).not.toContain('<script>');
    expect(html).toContain('saved by scout');
    expect(html).toContain('acme.md');
    expect(html).toContain('cover · cites 1 fact');
    expect(html).toContain('Documents written for this posting');
    expect(render(posting('y'))).not.toContain('saved by');
  });
});
