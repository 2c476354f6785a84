import { describe, expect, it, vi } from 'vitest';
import type { Entity, Triple } from '../../api';
import {
  deleteFlow,
  deleteRelationshipFlow,
  drawPlan,
  healthStrip,
  clampZoom,
  fitView,
  graphView,
  mergeCandidates,
  mergeFlow,
  nodeColors,
  relationshipsAmong,
  relationshipsOf,
  shortName,
  tooManyToDraw,
  visibleEntities,
  type Asker,
  type Filters,
  type GraphEdits,
} from './graph';

const entity = (id: string, type = 'Person', extra: Partial<Entity> = {}): Entity => ({
  entity_id: id,
  entity_type: type,
  display_name: id.toUpperCase(),
  ...extra,
});
const triple = (s: string, p: string, o: string, id = `${s}_${p}_${o}`): Triple => ({
  triple_id: id,
  subject_id: s,
  predicate: p,
  object_id: o,
  confidence_score: 1,
});
const none: Filters = { agentOnly: false, types: [], search: '' };

describe('filters', () => {
  const all = [
    entity('ann', 'Person', { metadata: { source: 'mcp_agent', note: 'Met at DevConf' } }),
    entity('acme', 'Organization', { metadata: { source: 'document' } }),
    entity('bob', 'Person', { metadata: { source: 'agent' } }),
    entity('rust', 'Skill'),
  ];
  it.each([
    [{ ...none }, ['ann', 'acme', 'bob', 'rust']],
    [{ ...none, agentOnly: true }, ['ann', 'bob']],
    [{ ...none, types: ['Organization', 'Skill'] }, ['acme', 'rust']],
    // id, type, name and metadata, compared in lower case
    [{ ...none, search: 'devconf' }, ['ann']],
    [{ ...none, search: ' ORGANIZ ' }, ['acme']],
    [{ agentOnly: true, types: ['Person'], search: 'bo' }, ['bob']],
  ])('%o keeps %o', (filters, ids) => {
    expect(visibleEntities(all, filters).map((e) => e.entity_id)).toEqual(ids);
  });

  it('draws only relationships whose two ends are listed', () => {
    const triples = [triple('ann', 'WORKS_AT', 'acme'), triple('ann', 'KNOWS', 'file:/v/cv.pdf')];
    expect(relationshipsAmong(triples, all)).toEqual([triples[0]]);
    expect(drawPlan(all, relationshipsAmong(triples, all), null).nodes.map((e) => e.entity_id)).toEqual(['ann', 'acme']);
  });

  // The entity list leaves documents out; the profile's ATTENDED link to an indexed file is
  // therefore neither drawn nor counted, and the profile is listed among the items without any.
  const profile = entity('profile-default', 'User_Profile', { display_name: 'My Profile' });
  const attended = triple('profile-default', 'ATTENDED', 'file:/v/cv.pdf');
  it.each([
    {
      what: 'one indexed file',
      entities: [profile],
      triples: [attended],
      health: { total_entities_excluding_stubs: 2, total_relationships: 1, orphan_entity_count: 0 },
      strip: [1, 0, 0, 0, 0],
      listed: ['profile-default'],
    },
    {
      what: 'a graph with a document link, a relationship and two items without any',
      entities: [profile, ...all],
      triples: [triple('ann', 'WORKS_AT', 'acme'), attended, triple('bob', 'MENTIONED_IN', 'file:/v/a.md')],
      health: { total_relationships: 3, orphan_entity_count: 1, possible_duplicate_cluster_count: 2, thin_metadata_count: 4 },
      strip: [5, 1, 1, 2, 4],
      listed: ['profile-default', 'bob', 'rust'],
    },
  ])('with $what, the strip counts what the page reads and lists every item without a drawn relationship', (c) => {
    const labels = ['Items', 'Relationships', 'Orphans (no relationships)', 'Possible duplicates', 'Thin metadata'];
    expect(healthStrip(c.entities, c.triples, c.health)).toEqual(labels.map((label, i) => ({ label, value: c.strip[i] })));
    const view = graphView(c.entities, c.triples, none);
    expect(view.withoutRelationships.map((e) => e.entity_id)).toEqual(c.listed);
    // The strip's relationships are the ones drawn, and an item listed has none in its panel.
    expect(view.visibleTriples.length).toBe(c.strip[1]);
    for (const e of view.withoutRelationships) expect(relationshipsOf(e.entity_id, view.visibleTriples)).toEqual([]);
    expect(drawPlan(view.visible, view.visibleTriples, null).nodes.some((n) => c.listed.includes(n.entity_id))).toBe(false);
  });

  it('lists an item whose relationships a type chip hides', () => {
    const view = graphView([profile, ...all], [triple('ann', 'WORKS_AT', 'acme')], { ...none, types: ['Person'] });
    expect(view.withoutRelationships.map((e) => e.entity_id)).toEqual(['ann', 'bob']);
  });

  it('leaves more than 150 items undrawn until a type is chosen', () => {
    expect(tooManyToDraw(151, none)).toBe(true);
    expect(tooManyToDraw(150, none)).toBe(false);
    expect(tooManyToDraw(151, { ...none, types: ['Person'] })).toBe(false);
  });
});

describe('drawing', () => {
  it('shortens names beyond 22 characters, counting characters rather than code units', () => {
    expect(shortName('a'.repeat(22))).toBe('a'.repeat(22));
    expect(shortName('a'.repeat(23))).toBe(`${'a'.repeat(20)}…`);
    expect(shortName('😀'.repeat(23))).toBe(`${'😀'.repeat(20)}…`);
  });

  it.each([
    [entity('me', 'User_Profile'), '#4fc3f7'],
    [entity('p', 'Project'), '#ce93d8'],
    [entity('p', 'Person', { metadata: { source: 'mcp_agent' } }), '#66bb6a'],
    [entity('t', 'Topic'), '#ff9800'],
  ])('colours %o with border %s', (e, border) => {
    expect(nodeColors(e).border).toBe(border);
  });

  it('draws one edge per ordered pair, the later relationship winning, while the panel lists both', () => {
    const nodes = [entity('a'), entity('b'), entity('lonely')];
    const triples = [triple('a', 'WORKS_AT', 'b'), triple('b', 'KNOWS', 'a'), triple('a', 'FOUNDED', 'b')];
    const plan = drawPlan(nodes, triples, null);
    expect(plan.nodes.map((e) => e.entity_id)).toEqual(['a', 'b']);
    expect(plan.edges).toEqual([
      { id: 'b->a-1', source: 'b', target: 'a', label: 'KNOWS', confidence: 1 },
      { id: 'a->b-2', source: 'a', target: 'b', label: 'FOUNDED', confidence: 1 },
    ]);
    expect(relationshipsOf('a', triples)).toHaveLength(3);
  });

  it('draws every visible item of a chosen type that has a relationship, however many', () => {
    // A hub linked to 2,000 leaves, and 10,000 relationships in all.
    const all = [entity('hub'), ...Array.from({ length: 2000 }, (_, i) => entity(`n${i}`)), entity('other', 'Topic')];
    const triples: Triple[] = [];
    for (let i = 0; i < 2000; i++) triples.push(triple('hub', 'KNOWS', `n${i}`));
    for (let i = 0; i < 8000; i++) triples.push(triple(`n${i % 2000}`, 'LIKES', `n${(i * 7 + 1) % 2000}`, `x${i}`));
    triples.push(triple('hub', 'ABOUT', 'other', 'y'));
    const filters = { agentOnly: false, types: ['Person'], search: '' };
    const visible = visibleEntities(all, filters);
    expect(tooManyToDraw(visible.length, filters)).toBe(false);
    const plan = drawPlan(visible, relationshipsAmong(triples, visible), null);
    expect(plan.nodes).toHaveLength(2001);
    expect(plan.edges.some((e) => e.target === 'other')).toBe(false);

    // Around a focused item: it and its neighbours, whatever the filters hide.
    const focus = drawPlan([], [], { entity: all[5], allEntities: all, allTriples: triples });
    const ids = focus.nodes.map((e) => e.entity_id);
    expect(ids).toContain('n4');
    expect(ids).toContain('hub');
    const touching = new Set(focus.edges.filter((e) => e.source === 'n4' || e.target === 'n4').flatMap((e) => [e.source, e.target]));
    expect(ids.every((id) => touching.has(id))).toBe(true);
    expect(ids.length).toBeLessThan(20);
  });
});

describe('view', () => {
  it.each([
    ['a small layout keeps its natural size', { width: 800, height: 600 }, { x: 0, y: 0, width: 400, height: 200 }, 1],
    ['a wide layout shrinks to fit', { width: 800, height: 600 }, { x: 0, y: 0, width: 1000, height: 300 }, 0.8],
    ['a huge layout stops at the floor', { width: 800, height: 600 }, { x: 0, y: 0, width: 8000, height: 300 }, 0.6],
  ])('%s', (_, area, layout, zoom) => {
    expect(fitView(area, layout)?.zoom).toBeCloseTo(zoom);
  });

  it('moves the layout to the origin, and leaves the view alone with nothing to fit', () => {
    expect(fitView({ width: 800, height: 600 }, { x: -20, y: 30, width: 400, height: 200 })?.pan).toEqual({ x: 20, y: -30 });
    expect(fitView({ width: 0, height: 600 }, { x: 0, y: 0, width: 400, height: 200 })).toBeNull();
    expect(fitView({ width: 800, height: 600 }, { x: 0, y: 0, width: 0, height: 0 })).toBeNull();
  });

  it.each([
    [0.1, 0.6],
    [1.5, 1.5],
    [9, 3],
  ])('zoom %d is kept at %d', (asked, kept) => {
    expect(clampZoom(asked)).toBe(kept);
  });
});

describe('edits', () => {
  const ann = entity('ann', 'Person', { display_name: 'Ann Lee' });
  const ann2 = entity('ann-2', 'Person', { display_name: 'Ann  Lee' });
  function fakes(answer: boolean, merge?: GraphEdits['mergeEntities']) {
    const ui = { ask: vi.fn(async (..._question: string[]) => answer), showToast: vi.fn() } satisfies Asker;
    const api = {
      mergeEntities: vi.fn<GraphEdits['mergeEntities']>(
        merge ?? (async () => ({ status: 'merged', relationships_migrated: 2 })),
      ),
      deleteEntity: vi.fn<GraphEdits['deleteEntity']>(async (id, dryRun) => ({
        status: dryRun ? 'would_delete' : 'deleted',
        entity_id: id,
        relationships_removed: 1,
        embeddings_removed: 0,
      })),
      deleteRelationship: vi.fn<GraphEdits['deleteRelationship']>(async (id) => ({ status: 'deleted', triple_id: id })),
    };
    return { ui, api };
  }

  it('offers every other item matching the query as a merge target', () => {
    const all = [ann, ann2, entity('acme', 'Organization', { display_name: 'Acme' })];
    expect(mergeCandidates(all, 'ann', 'lee').map((e) => e.entity_id)).toEqual(['ann-2']);
    expect(mergeCandidates(all, 'ann', 'ORGAN').map((e) => e.entity_id)).toEqual(['acme']);
    expect(mergeCandidates(all, 'ann', '', 1)).toHaveLength(1);
  });

  it('merges the chosen item into the target only after the user agrees', async () => {
    const { ui, api } = fakes(true);
    expect(await mergeFlow(api, ui, ann2, ann, 2)).toBe(true);
    expect(api.mergeEntities).toHaveBeenCalledWith('ann-2', 'ann');
    expect(ui.ask.mock.calls[0]).toEqual([
      'Merge items?',
      '“Ann  Lee” will be merged into “Ann Lee”: its 2 relationships move to “Ann Lee” and “Ann  Lee” is removed. This cannot be undone.',
      'Merge',
      'Cancel',
    ]);
    expect(ui.showToast).toHaveBeenCalledWith('Merged “Ann  Lee” into “Ann Lee” (2 relationships moved).', 'success');

    const declined = fakes(false);
    expect(await mergeFlow(declined.api, declined.ui, ann2, ann, 2)).toBe(false);
    expect(declined.api.mergeEntities).not.toHaveBeenCalled();
  });

  it('reports a refused or failed merge as an error, not a success', async () => {
    const refused = fakes(true, async () => ({ status: 'error', message: "Source entity 'x' not found" }));
    expect(await mergeFlow(refused.api, refused.ui, ann2, ann, 0)).toBe(false);
    expect(refused.ui.showToast).toHaveBeenCalledWith("Could not merge: Source entity 'x' not found", 'error');
    const failed = fakes(true, () => Promise.reject(new Error('database is locked')));
    expect(await mergeFlow(failed.api, failed.ui, ann2, ann, 0)).toBe(false);
    expect(failed.ui.showToast).toHaveBeenCalledWith('Could not merge: database is locked', 'error');
  });

  it('previews a deletion, asks with its figures, then deletes', async () => {
    const { ui, api } = fakes(true);
    expect(await deleteFlow(api, ui, ann)).toBe(true);
    expect(api.deleteEntity.mock.calls).toEqual([
      ['ann', true],
      ['ann', false],
    ]);
    expect(ui.ask.mock.calls[0][1]).toBe('“Ann Lee” and its 1 relationship will be removed. This cannot be undone.');
    expect(ui.showToast).toHaveBeenCalledWith('Deleted “Ann Lee”.', 'success');

    const declined = fakes(false);
    expect(await deleteFlow(declined.api, declined.ui, ann)).toBe(false);
    expect(declined.api.deleteEntity.mock.calls).toEqual([['ann', true]]);
  });

  it('deletes one relationship by its id after asking', async () => {
    const { ui, api } = fakes(true);
    expect(await deleteRelationshipFlow(api, ui, triple('ann', 'WORKS_AT', 'acme', 't1'))).toBe(true);
    expect(ui.ask.mock.calls[0][1]).toBe('“ann WORKS_AT acme” will be removed. This cannot be undone.');
    expect(api.deleteRelationship).toHaveBeenCalledWith('t1');
    expect(ui.showToast).toHaveBeenCalledWith('Relationship deleted.', 'success');

    const declined = fakes(false);
    expect(await deleteRelationshipFlow(declined.api, declined.ui, triple('a', 'P', 'b'))).toBe(false);
    expect(declined.api.deleteRelationship).not.toHaveBeenCalled();
  });
});
