// The items no drawn relationship touches, one chip each; a chip opens the item's detail panel.
import type { Entity } from '../../api';

export function OrphanList({ items, onOpen }: { items: readonly Entity[]; onOpen: (entityId: string) => void }) {
  if (items.length === 0) return null;
  return (
    <div className="graph-orphans" data-testid="graph-orphans">
      <h4>Items with no relationships ({items.length})</h4>
      <div className="graph-chips">
        {items.map((e) => (
          <button key={e.entity_id} className="graph-chip" onClick={() => onOpen(e.entity_id)}>
            {e.display_name}
          </button>
        ))}
      </div>
    </div>
  );
}
