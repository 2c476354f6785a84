// Knowledge Graph: the entities and relationships that files and agents created, drawn as a graph
// the user can pan, zoom and click, with filters, health figures, a detail panel with edits, and
// the items that have no relationships.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { api } from '../../api';
import { invalidateKeys, keys } from '../../shell/cache';
import { useEntities } from '../../shell/queries';
import { useAppState } from '../../shell/store';
import { EntityPanel } from './EntityPanel';
import { GraphCanvas } from './GraphCanvas';
import { OrphanList } from './OrphanList';
import {
  drawPlan,
  entityTypes,
  graphView,
  healthStrip,
  relationshipsAmong,
  relationshipsOf,
  tooManyToDraw,
  type Filters,
} from './graph';
import './graph.css';

export function GraphPage() {
  const client = useQueryClient();
  const entities = useEntities();
  const triples = useQuery({ queryKey: keys.graph, queryFn: api.getKnowledgeGraphData });
  const health = useQuery({ queryKey: keys.graphHealth, queryFn: api.getGraphHealth });
  const searchText = useAppState((s) => s.searchText);
  const [types, setTypes] = useState<string[]>([]);
  const [agentOnly, setAgentOnly] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [focusId, setFocusId] = useState<string | null>(null);

  const all = useMemo(() => entities.data ?? [], [entities.data]);
  const allTriples = useMemo(() => triples.data ?? [], [triples.data]);
  const filters: Filters = useMemo(() => ({ agentOnly, types, search: searchText }), [agentOnly, types, searchText]);
  const { visible, visibleTriples, withoutRelationships: orphans } = useMemo(
    () => graphView(all, allTriples, filters),
    [all, allTriples, filters],
  );
  const focusEntity = focusId ? all.find((e) => e.entity_id === focusId) : undefined;
  const tooMany = !focusEntity && tooManyToDraw(visible.length, filters);
  const plan = useMemo(
    () =>
      drawPlan(
        visible,
        visibleTriples,
        focusEntity ? { entity: focusEntity, allEntities: all, allTriples } : null,
      ),
    [visible, visibleTriples, focusEntity, all, allTriples],
  );
  const selected = selectedId ? all.find((e) => e.entity_id === selectedId) : undefined;
  // The relationships the strip counts: both ends among the items read, whatever the filters hide.
  const counted = useMemo(() => relationshipsAmong(allTriples, all), [allTriples, all]);
  const panelTriples = focusEntity ? counted : visibleTriples;

  const refresh = () => invalidateKeys(client, ['entities', 'graph', 'profile']);
  const toggleType = (t: string) => setTypes((ts) => (ts.includes(t) ? ts.filter((x) => x !== t) : [...ts, t]));

  return (
    <section className="graph-page">
      <div className="page-head">
        <div>
          <h2>Knowledge Graph</h2>
          <p className="muted">
            People, topics, and other items your files and AI tools have created, and how they relate. Click a node
            for details.
          </p>
        </div>
        <div className="head-actions">
          <button onClick={refresh}>Refresh</button>
        </div>
      </div>
      {health.data && (
        <div className="graph-health" data-testid="graph-health">
          {healthStrip(all, allTriples, health.data).map((f) => (
            <div key={f.label}>
              <strong>{f.value}</strong>
              <span className="muted">{f.label}</span>
            </div>
          ))}
        </div>
      )}
      {(entities.error || triples.error) && (
        <p className="bad">Could not read the graph: {((entities.error ?? triples.error) as Error).message}</p>
      )}
      <div className="graph-chips">
        <button className={agentOnly ? 'graph-chip agent active' : 'graph-chip agent'} onClick={() => setAgentOnly(!agentOnly)}>
          Agent-created only
        </button>
        {entityTypes(all).map((t) => (
          <button key={t} className={types.includes(t) ? 'graph-chip active' : 'graph-chip'} onClick={() => toggleType(t)}>
            {t}
          </button>
        ))}
      </div>
      {focusEntity && (
        <p className="graph-note">
          <span>Showing “{focusEntity.display_name}” and its neighbours.</span>
          <button onClick={() => setFocusId(null)}>Show all</button>
        </p>
      )}
      <div className="graph-body">
        <div className="graph-main">
          {entities.isSuccess && all.length === 0 ? (
            <div className="graph-empty empty">
              <h3>No items yet</h3>
              <p>Items appear here once documents are indexed or a connected AI tool adds information.</p>
            </div>
          ) : tooMany ? (
            <div className="graph-empty empty">
              <h3>{visible.length} items — pick a type to render the graph</h3>
              <p>
                That's too many nodes to render meaningfully at once. Select one or more type filters above to narrow
                it down.
              </p>
            </div>
          ) : entities.isSuccess && plan.nodes.length === 0 ? (
            <div className="graph-empty empty">
              <h3>No relationships to display</h3>
              <p>
                These items exist but have no recorded relationships yet — see the list with no relationships below.
              </p>
            </div>
          ) : (
            <GraphCanvas plan={plan} selectedId={selectedId} onSelect={setSelectedId} />
          )}
          {!tooMany && <OrphanList items={orphans} onOpen={setSelectedId} />}
        </div>
        {selected && (
          <EntityPanel
            key={selected.entity_id}
            entity={selected}
            entities={all}
            relationships={relationshipsOf(selected.entity_id, panelTriples)}
            relationshipsToMove={relationshipsOf(selected.entity_id, counted).length}
            focused={focusId === selected.entity_id}
            onClose={() => setSelectedId(null)}
            onFocus={() => setFocusId(selected.entity_id)}
            onChanged={(gone) => {
              if (gone) {
                setSelectedId((id) => (id === selected.entity_id ? null : id));
                if (focusId === selected.entity_id) setFocusId(null);
              }
              refresh();
            }}
            onSelect={setSelectedId}
          />
        )}
      </div>
    </section>
  );
}
