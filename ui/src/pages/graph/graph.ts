// What the Knowledge Graph page draws and lists: the filters over entities and relationships, the
// bounded set of nodes and edges handed to the drawing, the health strip, and the texts of the
// merge and delete questions.
import type {
  DeleteEntityResult,
  DeleteRelationshipResult,
  Entity,
  GraphHealth,
  MergeResult,
  Triple,
} from '../../api';

export interface Filters {
  agentOnly: boolean;
  types: readonly string[];
  search: string;
}

// Without a type chip, more than this many visible items is too many to draw meaningfully.
export const TOO_MANY = 150;

// The layered drawing, left to right: node size and spacing in px, and the scale range.
export const LAYOUT = { nodeWidth: 180, nodeHeight: 46, nodeSep: 36, rankSep: 90, margin: 20 } as const;
export const MIN_ZOOM = 0.6;
export const MAX_ZOOM = 3;

export function clampZoom(scale: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, scale));
}

// The view that shows a whole layout: the scale that fits it in the area, never above its natural
// size nor below the floor, with the layout's top-left corner (margin included) at the origin.
// Nothing to fit (an empty layout, an area of no size) leaves the view as it is.
export function fitView(
  area: { width: number; height: number },
  layout: { x: number; y: number; width: number; height: number },
): { zoom: number; pan: { x: number; y: number } } | null {
  if (layout.width <= 0 || layout.height <= 0 || area.width <= 0 || area.height <= 0) return null;
  const zoom = Math.min(1, Math.max(MIN_ZOOM, Math.min(area.width / layout.width, area.height / layout.height)));
  return { zoom, pan: { x: -layout.x * zoom, y: -layout.y * zoom } };
}

export function isAgentCreated(entity: Entity): boolean {
  const meta = entity.metadata;
  if (!meta || typeof meta !== 'object' || Array.isArray(meta)) return false;
  const source = (meta as Record<string, unknown>).source;
  return source === 'mcp_agent' || source === 'agent';
}

export function entityTypes(entities: readonly Entity[]): string[] {
  return [...new Set(entities.map((e) => e.entity_type))].sort();
}

function haystack(e: Entity): string {
  return [e.entity_id, e.entity_type, e.display_name, JSON.stringify(e.metadata ?? null)].join(' ').toLowerCase();
}

export function visibleEntities(entities: readonly Entity[], filters: Filters): Entity[] {
  const needle = filters.search.trim().toLowerCase();
  return entities.filter(
    (e) =>
      (!filters.agentOnly || isAgentCreated(e)) &&
      (filters.types.length === 0 || filters.types.includes(e.entity_type)) &&
      (needle === '' || haystack(e).includes(needle)),
  );
}

// Relationships whose two ends are both among `entities`.
export function relationshipsAmong(triples: readonly Triple[], entities: readonly Entity[]): Triple[] {
  const ids = new Set(entities.map((e) => e.entity_id));
  return triples.filter((t) => ids.has(t.subject_id ?? '') && ids.has(t.object_id ?? ''));
}

export function withoutRelationships(entities: readonly Entity[], triples: readonly Triple[]): Entity[] {
  const linked = new Set<string>();
  for (const t of triples) {
    linked.add(t.subject_id ?? '');
    linked.add(t.object_id ?? '');
  }
  return entities.filter((e) => !linked.has(e.entity_id));
}

export interface GraphView {
  visible: Entity[];
  // The relationships drawn: those whose two ends are both visible.
  visibleTriples: Triple[];
  // Visible items that no drawn relationship touches, an item linked only to documents included.
  withoutRelationships: Entity[];
}

export function graphView(entities: readonly Entity[], triples: readonly Triple[], filters: Filters): GraphView {
  const visible = visibleEntities(entities, filters);
  const visibleTriples = relationshipsAmong(triples, visible);
  return { visible, visibleTriples, withoutRelationships: withoutRelationships(visible, visibleTriples) };
}

export function relationshipsOf(entityId: string, triples: readonly Triple[]): Triple[] {
  return triples.filter((t) => t.subject_id === entityId || t.object_id === entityId);
}

export function tooManyToDraw(visibleCount: number, filters: Filters): boolean {
  return visibleCount > TOO_MANY && filters.types.length === 0;
}

// Names longer than 22 characters show their first 20 and an ellipsis.
export function shortName(name: string): string {
  const chars = Array.from(name);
  return chars.length > 22 ? `${chars.slice(0, 20).join('')}…` : name;
}

export function nodeColors(entity: Entity): { fill: string; border: string } {
  if (isAgentCreated(entity)) return { fill: '#1b3a2f', border: '#66bb6a' };
  if (entity.entity_type === 'User_Profile') return { fill: '#0f3d5e', border: '#4fc3f7' };
  if (['Person', 'Organization', 'Project'].includes(entity.entity_type)) return { fill: '#2a2a4e', border: '#ce93d8' };
  return { fill: '#1a1a3a', border: '#ff9800' };
}

export interface DrawnEdge {
  id: string;
  source: string;
  target: string;
  label: string;
  confidence?: number;
}

export interface DrawPlan {
  nodes: Entity[];
  edges: DrawnEdge[];
}

// One edge per ordered pair of nodes: a later relationship between the same subject and object
// replaces the earlier one in the drawing (the detail panel still lists both).
function edgesOf(triples: readonly Triple[], nodeIds: ReadonlySet<string>): DrawnEdge[] {
  const byPair = new Map<string, DrawnEdge>();
  triples.forEach((t, position) => {
    const source = t.subject_id ?? '';
    const target = t.object_id ?? '';
    if (!nodeIds.has(source) || !nodeIds.has(target)) return;
    const pair = `${source}->${target}`;
    byPair.delete(pair);
    byPair.set(pair, { id: `${pair}-${position}`, source, target, label: t.predicate ?? '', confidence: t.confidence_score });
  });
  return [...byPair.values()];
}

// The nodes and edges to draw: every visible item that is an end of a visible relationship (the
// type chips, not a cap, keep a large graph small), or, around a focused item, that item and its
// direct neighbours among `allTriples`.
export function drawPlan(
  visible: readonly Entity[],
  visibleTriples: readonly Triple[],
  focus: { entity: Entity; allEntities: readonly Entity[]; allTriples: readonly Triple[] } | null,
): DrawPlan {
  let candidates: Entity[];
  let triples: readonly Triple[];
  if (focus) {
    const id = focus.entity.entity_id;
    triples = relationshipsAmong(focus.allTriples, focus.allEntities);
    const around = new Set([id]);
    for (const t of relationshipsOf(id, triples)) {
      around.add(t.subject_id ?? '');
      around.add(t.object_id ?? '');
    }
    candidates = focus.allEntities.filter((e) => around.has(e.entity_id));
  } else {
    triples = visibleTriples;
    const linked = new Set<string>();
    for (const t of triples) {
      linked.add(t.subject_id ?? '');
      linked.add(t.object_id ?? '');
    }
    candidates = visible.filter((e) => linked.has(e.entity_id));
  }
  const nodes = candidates;
  const edges = edgesOf(triples, new Set(nodes.map((e) => e.entity_id)));
  return { nodes, edges };
}

export interface HealthFigure {
  label: string;
  value: number;
}

// The strip counts what the page itself shows: every item it read, and the relationships between
// two of them (a link to a document is not drawn, so it is not counted either). The last three
// figures are the health report's own, which counts by its own rules.
export function healthStrip(entities: readonly Entity[], triples: readonly Triple[], health: GraphHealth): HealthFigure[] {
  const figure = (key: string) => (typeof health[key] === 'number' ? (health[key] as number) : 0);
  return [
    { label: 'Items', value: entities.length },
    { label: 'Relationships', value: relationshipsAmong(triples, entities).length },
    { label: 'Orphans (no relationships)', value: figure('orphan_entity_count') },
    { label: 'Possible duplicates', value: figure('possible_duplicate_cluster_count') },
    { label: 'Thin metadata', value: figure('thin_metadata_count') },
  ];
}

// The items a merge may fold the chosen one into: others whose name, id or type holds the query.
export function mergeCandidates(entities: readonly Entity[], sourceId: string, query: string, limit = 20): Entity[] {
  const needle = query.trim().toLowerCase();
  const out: Entity[] = [];
  for (const e of entities) {
    if (e.entity_id === sourceId) continue;
    if (needle && ![e.display_name, e.entity_id, e.entity_type].some((v) => v.toLowerCase().includes(needle))) continue;
    out.push(e);
    if (out.length === limit) break;
  }
  return out;
}

// The profile entity belongs to the profile tools; the page does not rename, merge or delete it.
export function isEditable(entity: Entity): boolean {
  return entity.entity_id !== 'profile-default';
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export interface Asker {
  ask(title: string, message: string, yes: string, no: string): Promise<boolean>;
  showToast(message: string, kind: 'success' | 'error' | 'info'): void;
}

export interface GraphEdits {
  mergeEntities(sourceId: string, targetId: string): Promise<MergeResult>;
  deleteEntity(entityId: string, dryRun: boolean): Promise<DeleteEntityResult>;
  deleteRelationship(tripleId: string): Promise<DeleteRelationshipResult>;
}

// Asks, folds the source into the target and says what happened; true when the source is gone.
export async function mergeFlow(
  edits: GraphEdits,
  ui: Asker,
  source: Entity,
  target: Entity,
  relationshipCount: number,
): Promise<boolean> {
  const yes = await ui.ask(
    'Merge items?',
    `“${source.display_name}” will be merged into “${target.display_name}”: its ${plural(relationshipCount, 'relationship', 'relationships')} move to “${target.display_name}” and “${source.display_name}” is removed. This cannot be undone.`,
    'Merge',
    'Cancel',
  );
  if (!yes) return false;
  try {
    const result = await edits.mergeEntities(source.entity_id, target.entity_id);
    if (result.status !== 'merged') {
      ui.showToast(`Could not merge: ${result.message ?? 'unknown error'}`, 'error');
      return false;
    }
    ui.showToast(
      `Merged “${source.display_name}” into “${target.display_name}” (${plural(result.relationships_migrated ?? 0, 'relationship', 'relationships')} moved).`,
      'success',
    );
    return true;
  } catch (e) {
    ui.showToast(`Could not merge: ${(e as Error).message}`, 'error');
    return false;
  }
}

// Previews the cascade, asks with its figures, deletes; true when the item is gone.
export async function deleteFlow(edits: GraphEdits, ui: Asker, entity: Entity): Promise<boolean> {
  try {
    const preview = await edits.deleteEntity(entity.entity_id, true);
    if (preview.status === 'not_found') {
      ui.showToast(`“${entity.display_name}” no longer exists.`, 'info');
      return true;
    }
    const chunks = preview.embeddings_removed ?? 0;
    const yes = await ui.ask(
      'Delete item?',
      `“${entity.display_name}” and its ${plural(preview.relationships_removed ?? 0, 'relationship', 'relationships')}${chunks > 0 ? ` and ${plural(chunks, 'search chunk', 'search chunks')}` : ''} will be removed. This cannot be undone.`,
      'Delete',
      'Cancel',
    );
    if (!yes) return false;
    const done = await edits.deleteEntity(entity.entity_id, false);
    ui.showToast(
      done.status === 'deleted' ? `Deleted “${entity.display_name}”.` : `“${entity.display_name}” no longer exists.`,
      done.status === 'deleted' ? 'success' : 'info',
    );
    return true;
  } catch (e) {
    ui.showToast(`Could not delete: ${(e as Error).message}`, 'error');
    return false;
  }
}

// Asks, then deletes one relationship by its id; true when it is gone.
export async function deleteRelationshipFlow(edits: GraphEdits, ui: Asker, triple: Triple): Promise<boolean> {
  if (!triple.triple_id) return false;
  const line = `${triple.subject_id ?? ''} ${triple.predicate ?? ''} ${triple.object_id ?? ''}`;
  if (!(await ui.ask('Delete relationship?', `“${line}” will be removed. This cannot be undone.`, 'Delete', 'Cancel')))
    return false;
  try {
    const done = await edits.deleteRelationship(triple.triple_id);
    ui.showToast(
      done.status === 'deleted' ? 'Relationship deleted.' : 'That relationship no longer exists.',
      done.status === 'deleted' ? 'success' : 'info',
    );
    return true;
  } catch (e) {
    ui.showToast(`Could not delete the relationship: ${(e as Error).message}`, 'error');
    return false;
  }
}
