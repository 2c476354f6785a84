import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { Fact } from '../../api';
import { FactCard, type FactActions } from './FactCard';

const idle = async () => undefined;
const actions: FactActions = { change: idle, refresh: () => undefined, edit: () => undefined, move: () => undefined, showDisputes: () => undefined };

const base: Fact = {
  id: 'f1a2b3c4-0000-4000-8000-00000000abcd1234',
  ref: 'x@v3',
  domain: 'career',
  kind: 'job',
  statement: 'Leads the <b>platform</b> team',
  fields: { start: 2019, title: 'Lead', remote: true },
  do_not_alter: [],
  tags: ['leadership'],
  status: 'inferred',
  version: 3,
  sources: [{ file: '/vault/cv.pdf', note: 'page 2' }, { file: '/vault/letters/ref.md' }],
  parent_id: null,
  dispute_group: null,
  updated_at: '',
  disputed: false,
};

const buttons = (html: string) => [...html.matchAll(/<button[^>]*>([^<]*)<\/button>/g)].map((m) => m[1]).filter((t) => t !== 'copy');

describe('fact card', () => {
  it.each([
    ['inferred', ['Confirm', 'Edit &amp; confirm', 'Reject', 'Move…'], false],
    ['user_confirmed', ['Edit', 'Unconfirm', 'Reject', 'Delete', 'Move…'], true],
    ['rejected', ['Restore', 'Delete', 'Move…'], false],
  ] as const)('offers the buttons of status %s', (status, expected, versioned) => {
    const html = renderToStaticMarkup(<FactCard fact={{ ...base, status }} facts={[]} actions={actions} />);
    expect(buttons(html)).toEqual(expected);
    expect(html.includes('· v3')).toBe(versioned);
  });

  it('shows the short id, exact values, sources and the superseded fact, with markup as text', () => {
    const parent = { ...base, id: 'parent-1', statement: 'Engineer on the platform team' };
    const html = renderToStaticMarkup(
      <FactCard fact={{ ...base, parent_id: parent.id, disputed: true }} facts={[parent]} actions={actions} />,
    );
    expect(html).toContain(`title="${base.id}">abcd1234<`);
    expect(html).toContain(`aria-label="Copy full ID for fact ${base.id}"`);
    expect(html).toContain('Leads the &lt;b&gt;platform&lt;/b&gt; team');
    expect(html).toContain('<dt>start</dt><dd>2019</dd>');
    expect(html).toContain('<dt>remote</dt><dd>true</dd>');
    expect(html).toContain('Source: cv.pdf (page 2), ref.md');
    expect(html).toContain('Supersedes: Engineer on the platform team');
    expect(html).toContain('>disputed</button>');
    const orphan = renderToStaticMarkup(<FactCard fact={{ ...base, parent_id: 'gone-1' }} facts={[]} actions={actions} />);
    expect(orphan).toContain('Supersedes: gone-1');
  });
});
