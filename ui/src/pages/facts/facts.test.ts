import { describe, expect, it } from 'vitest';
import type { Fact } from '../../api';
import {
  appliedLine,
  exportedLine,
  differingFields,
  duplicateGroups,
  fieldsFromRows,
  moveNotices,
  movedToast,
  normalizeName,
  previewLine,
  runInTurn,
  sourceGroups,
  tabLabel,
  validName,
} from './facts';

let serial = 0;
function fact(patch: Partial<Fact>): Fact {
  serial += 1;
  return {
    id: `fact-${serial}`,
    ref: `fact-${serial}@v1`,
    domain: 'career',
    kind: 'job',
    statement: `Statement ${serial}`,
    fields: {},
    do_not_alter: [],
    tags: [],
    status: 'inferred',
    version: 1,
    sources: [],
    parent_id: null,
    dispute_group: null,
    updated_at: '2026-01-01 10:00:00',
    disputed: false,
    ...patch,
  };
}

describe('tab counts', () => {
  const facts = [
    fact({ statement: 'Worked at Acme as engineer' }),
    fact({ statement: 'Lives in Lisbon', domain: 'personal' }),
    fact({ statement: 'Studied at Acme university', sources: [{ file: '/v/cv.pdf', note: 'page 2' }] }),
    // An open dispute of two versions, one of them still inferred.
    fact({ statement: 'Started at Acme in 2019', disputed: true, dispute_group: 'g1' }),
    fact({ statement: 'Started at Initech in 2020', disputed: true, dispute_group: 'g1', status: 'user_confirmed' }),
    fact({ statement: 'Plays chess', status: 'user_confirmed', tags: ['acme-club'] }),
    fact({ statement: 'Owns a boat', status: 'rejected' }),
  ];
  const label = (tab: Parameters<typeof tabLabel>[1], domain: string | null, search: string) =>
    tabLabel(facts, tab, { domain, search });

  it.each([
    ['pending', null, '', 'Pending review (3)'],
    ['disputes', null, '', 'Disputes (1)'],
    ['confirmed', null, '', 'Confirmed (2)'],
    ['rejected', null, '', 'Rejected (1)'],
    // The search matches statements, tags and source notes, in any case; the second number ignores it.
    ['pending', null, '  ACME ', 'Pending review (2 of 3)'],
    ['pending', null, 'page 2', 'Pending review (1 of 3)'],
    ['confirmed', null, 'acme', 'Confirmed (1 of 2)'],
    ['disputes', null, 'initech', 'Disputes (1 of 1)'],
    ['disputes', null, 'lisbon', 'Disputes (0 of 1)'],
    ['pending', 'personal', '', 'Pending review (1)'],
    ['pending', 'personal', 'acme', 'Pending review (0 of 1)'],
    ['disputes', 'personal', '', 'Disputes (0)'],
  ] as const)('%s in %s searching "%s" reads %s', (tab, domain, search, expected) => {
    expect(label(tab, domain, search)).toBe(expected);
  });
});

describe('grouping', () => {
  it('groups possible duplicates by domain, kind in any case, and fields or else statement', () => {
    const a = fact({ kind: 'Job', fields: { employer: 'Acme', start: 2019 }, statement: 'One wording' });
    const b = fact({ kind: 'job', fields: { start: 2019, employer: 'Acme' }, statement: 'Another wording' });
    const otherValue = fact({ kind: 'job', fields: { employer: 'Acme', start: '2019' } });
    const otherDomain = fact({ domain: 'personal', kind: 'job', fields: { employer: 'Acme', start: 2019 } });
    const c = fact({ kind: 'hobby', statement: 'Plays Chess' });
    const d = fact({ kind: 'hobby', statement: 'plays chess' });
    const groups = duplicateGroups([a, c, otherValue, b, otherDomain, d]);
    expect(groups.map((g) => g.map((f) => f.id))).toEqual([[a.id, b.id], [c.id, d.id], [otherValue.id], [otherDomain.id]]);
  });

  it('groups pending facts by the file of their first source, in the order of their first fact', () => {
    const cv = { file: '/vault/cv.pdf' };
    const facts = [fact({ sources: [cv] }), fact({}), fact({ sources: [{ file: '/vault/letter.md' }, cv] }), fact({ sources: [cv] })];
    expect(sourceGroups(facts).map((g) => [g.file, g.facts.length])).toEqual([
      ['/vault/cv.pdf', 2],
      ['Unknown source', 1],
      ['/vault/letter.md', 1],
    ]);
  });

  it('names the fields that differ between dispute members, a missing one counting as null', () => {
    const members = [
      fact({ fields: { employer: 'Acme', start: 2019, title: 'Engineer' } }),
      fact({ fields: { employer: 'Acme', start: 2020, note: null } }),
    ];
    expect(differingFields(members)).toEqual(['start', 'title']);
  });
});

describe('typing edited values', () => {
  const old = { year: 2019, zip: '02139', remote: false };
  it.each([
    ['an untouched number keeps its type', 'year', '2019', 2019],
    ['an untouched text that reads as a number stays text', 'zip', '02139', '02139'],
    ['an untouched boolean stays a boolean', 'remote', 'false', false],
    ['a new row typed 2019 is a number', 'since', '2019', 2019],
    ['007 is text, not the number 7', 'agent', '007', '007'],
    ['02139 is text', 'postcode', '02139', '02139'],
    ['1.50 is text, 1.5 a number', 'rate', '1.50', '1.50'],
    ['a negative number', 'balance', '-42.5', -42.5],
    ['exponent notation stays text', 'big', '1e3', '1e3'],
    ['yes stays text', 'married', 'yes', 'yes'],
    ['true becomes a boolean', 'married', ' true ', true],
    ['a changed old value is typed afresh', 'year', '2020', 2020],
    ['blank stays the text typed', 'empty', '  ', '  '],
  ])('%s', (_what, name, text, expected) => {
    expect(fieldsFromRows([{ name, value: text }], old)[name]).toStrictEqual(expected);
  });

  it('trims names and lets a later row of the same name win', () => {
    expect(fieldsFromRows([{ name: ' year ', value: '2019' }, { name: 'year', value: 'unknown' }], old)).toStrictEqual({
      year: 'unknown',
    });
  });

  it('keeps a field whatever its name', () => {
    expect(JSON.stringify(fieldsFromRows([{ name: '__proto__', value: 'x' }], {}))).toBe('{"__proto__":"x"}');
  });
});

describe('moving a fact', () => {
  it.each([
    ['Health Records', 'health_records', true],
    ['  Career\t Goals ', 'career_goals', true],
    ['x'.repeat(40), 'x'.repeat(40), true],
    ['x'.repeat(41), 'x'.repeat(41), false],
    ['legal/tax', 'legal/tax', false],
    ['   ', '', false],
  ])('"%s" becomes "%s" (valid: %s)', (typed, normalized, valid) => {
    expect(normalizeName(typed)).toBe(normalized);
    expect(validName(normalizeName(typed))).toBe(valid);
  });

  it('tells what a move across domains means for agents, links and the dispute', () => {
    const parent = fact({});
    const moved = fact({ status: 'user_confirmed', parent_id: parent.id, dispute_group: 'g' });
    const children = [fact({ parent_id: moved.id }), fact({ parent_id: moved.id })];
    const facts = [parent, moved, ...children];
    expect(moveNotices(moved, facts, 'career')).toBeNull();
    expect(moveNotices(moved, facts, 'health')).toEqual({
      visibility:
        'The domain decides which agents can see this fact: agents granted career will no longer see it, and agents granted health will right away.',
      detaches:
        'Moving it across domains means it will be detached from its parent fact, and its 2 child facts will be detached from it, and it will leave its dispute.',
    });
    const pending = fact({});
    expect(moveNotices(pending, [pending, fact({ parent_id: pending.id })], 'health')).toEqual({
      visibility:
        'The domain decides which agents can see this fact: agents granted career will no longer see it, and agents granted health will (once it’s confirmed).',
      detaches: 'Moving it across domains means its 1 child fact will be detached from it.',
    });
  });

  it('reports what the move detached', () => {
    const answer = { status: 'recategorized', changed: true, fact: fact({}) } as const;
    expect(movedToast('health', 'visit', { ...answer, detached_parent: false, detached_children: 0, left_dispute: false })).toBe(
      'Moved to health / visit.',
    );
    expect(movedToast('health', 'visit', { ...answer, detached_parent: true, detached_children: 1, left_dispute: true })).toBe(
      'Moved to health / visit (detached from its parent, 1 child fact detached, left its dispute).',
    );
  });
});

describe('confirming or rejecting a group in turn', () => {
  it('stops at the first failure and calls nothing after it', async () => {
    const called: string[] = [];
    const outcome = await runInTurn(
      ['a', 'b', 'c', 'd', 'e'],
      async (id) => {
        called.push(id);
        if (id === 'c') throw new Error("no fact with id 'c'");
      },
      'Rejected',
    );
    expect(called).toEqual(['a', 'b', 'c']);
    expect(outcome).toEqual({ ok: false, message: "Stopped at 2 of 5: no fact with id 'c'" });
  });

  it.each([
    [['a'], 'Confirmed 1 fact.'],
    [['a', 'b'], 'Confirmed 2 facts.'],
  ])('reports the count when all of %j succeed', async (ids, message) => {
    expect(await runInTurn(ids, async () => null, 'Confirmed')).toEqual({ ok: true, message });
  });
});

describe('facts file texts', () => {
  it('summarises a preview and an import', () => {
    const summary = { create: 1, update: 2, unchanged: 5, skipped: 0, stale: 0, error: 0, not_in_file: 0 };
    expect(previewLine({ digest: 'd', note: '', items: [], summary })).toBe('1 new · 2 changed · 5 unchanged');
    expect(previewLine({ digest: 'd', note: '', items: [], summary: { ...summary, stale: 1, error: 2 } })).toBe(
      '1 new · 2 changed · 5 unchanged · 1 out of date · 2 with problems',
    );
    const applied = { created: 1, updated: 0, stale: 1, error: 0, refreshed_file: false };
    expect(appliedLine({ ...applied, failed: [{ label: 'career/job', line: 12, error: 'duplicate' }] })).toBe(
      'Imported: 1 new, 0 updated. 2 block(s) were not applied.',
    );
    expect(appliedLine({ ...applied, stale: 0, failed: [] })).toBe('Imported: 1 new, 0 updated.');
  });

  it('names the exported file, also when nothing could open it', () => {
    const answer = { path: '/home/u/.config/VelmorantDrivePrivate/facts.md', facts: 3 };
    expect(exportedLine(answer, null)).toBe(
      'Facts file written to /home/u/.config/VelmorantDrivePrivate/facts.md (3 facts) and opened in your editor.',
    );
    expect(exportedLine({ path: '/p/facts.md' }, 'Could not open the facts file: nothing opens it.')).toBe(
      'Facts file written to /p/facts.md (0 facts). Could not open the facts file: nothing opens it.',
    );
  });
});
