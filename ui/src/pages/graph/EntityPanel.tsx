// The detail panel of one item: its name, type, id, metadata and relationships, and the user's
// edits: rename or retype, merge into another item, delete. Every name is React text.
import { useState } from 'react';
import { api, type Entity, type Triple } from '../../api';
import { store } from '../../shell/store';
import { deleteFlow, deleteRelationshipFlow, isAgentCreated, isEditable, mergeCandidates, mergeFlow } from './graph';

interface Props {
  entity: Entity;
  entities: readonly Entity[];
  relationships: readonly Triple[];
  // What a merge moves to the other item: the item's relationships, filters or not.
  relationshipsToMove: number;
  focused: boolean;
  onClose: () => void;
  onFocus: () => void;
  // After an edit: reads the graph again; `gone` when the item no longer exists.
  onChanged: (gone: boolean) => void;
  onSelect: (entityId: string) => void;
}

type Mode = 'view' | 'edit' | 'merge';

export function EntityPanel({
  entity,
  entities,
  relationships,
  relationshipsToMove,
  focused,
  onClose,
  onFocus,
  onChanged,
  onSelect,
}: Props) {
  const [mode, setMode] = useState<Mode>('view');
  const [name, setName] = useState(entity.display_name);
  const [type, setType] = useState(entity.entity_type);
  const [query, setQuery] = useState('');
  const [busy, setBusy] = useState(false);
  const meta = entity.metadata;
  const hasMeta = !!meta && typeof meta === 'object' && Object.keys(meta).length > 0;
  const editable = isEditable(entity);

  const startEdit = () => {
    setName(entity.display_name);
    setType(entity.entity_type);
    setMode('edit');
  };

  async function save() {
    setBusy(true);
    try {
      await api.updateEntity(entity.entity_id, type, name);
      store.showToast('Item updated.', 'success');
      setMode('view');
      onChanged(false);
    } catch (e) {
      store.showToast(`Failed to update item: ${(e as Error).message}`, 'error');
    } finally {
      setBusy(false);
    }
  }

  // `gone`: whether a successful flow removed this item.
  async function run(flow: () => Promise<boolean>, gone = true) {
    setBusy(true);
    try {
      if (await flow()) onChanged(gone);
    } finally {
      setBusy(false);
    }
  }

  const candidates = mode === 'merge' ? mergeCandidates(entities, entity.entity_id, query) : [];

  return (
    <aside className="card graph-panel" data-testid="entity-panel">
      <div className="graph-panel-head">
        <h3>{entity.display_name}</h3>
        <button className="icon-button" title="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <p>
        <span className="badge">{entity.entity_type}</span>{' '}
        {isAgentCreated(entity) && <span className="badge agent">Agent-created</span>}
      </p>
      <p className="muted mono">{entity.entity_id}</p>
      {hasMeta && (
        <>
          <h4>Metadata</h4>
          <pre className="graph-meta">{JSON.stringify(meta, null, 2)}</pre>
        </>
      )}
      <h4>Relationships ({relationships.length})</h4>
      {relationships.length === 0 ? (
        <p className="muted">No relationships recorded for this item.</p>
      ) : (
        <ul className="graph-relations">
          {relationships.map((t, i) => (
            <li key={t.triple_id ?? i}>
              <span>{t.subject_id}</span>
              <strong>{t.predicate}</strong>
              <span>{t.object_id}</span>
              {editable && t.triple_id && (
                <button
                  className="icon-button"
                  title="Delete relationship"
                  disabled={busy}
                  onClick={() => void run(() => deleteRelationshipFlow(api, store, t), false)}
                >
                  ×
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <div className="graph-panel-actions">
        {!focused && <button onClick={onFocus}>Show neighbours</button>}
        {editable && mode === 'view' && (
          <>
            <button disabled={busy} onClick={startEdit}>
              Edit
            </button>
            <button disabled={busy} onClick={() => setMode('merge')}>
              Merge into…
            </button>
            <button
              className="danger"
              disabled={busy}
              onClick={() => void run(() => deleteFlow(api, store, entity))}
            >
              Delete
            </button>
          </>
        )}
      </div>
      {mode === 'edit' && (
        <div className="graph-edit">
          <label>
            Name
            <input value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <label>
            Type
            <input value={type} onChange={(e) => setType(e.target.value)} />
          </label>
          <div className="graph-panel-actions">
            <button className="primary" disabled={busy || !name.trim() || !type.trim()} onClick={() => void save()}>
              Save
            </button>
            <button disabled={busy} onClick={() => setMode('view')}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {mode === 'merge' && (
        <div className="graph-edit">
          <label>
            Merge “{entity.display_name}” into
            <input
              value={query}
              placeholder="Find an item by name, id or type"
              autoFocus
              onChange={(e) => setQuery(e.target.value)}
            />
          </label>
          <ul className="graph-candidates">
            {candidates.map((c) => (
              <li key={c.entity_id}>
                <button
                  className="link"
                  disabled={busy}
                  onClick={() =>
                    void run(async () => {
                      const merged = await mergeFlow(api, store, entity, c, relationshipsToMove);
                      // The merged item lives on in the target: show that one.
                      if (merged) onSelect(c.entity_id);
                      return merged;
                    })
                  }
                >
                  {c.display_name}
                </button>{' '}
                <span className="muted">
                  {c.entity_type} · {c.entity_id}
                </span>
              </li>
            ))}
          </ul>
          <button disabled={busy} onClick={() => setMode('view')}>
            Cancel
          </button>
        </div>
      )}
    </aside>
  );
}
