// Edit fact: new wording, exact values and tags; saving confirms the fact, or
// keeps it as the winner of its dispute.
import { useState } from 'react';
import { api, type Fact } from '../../api';
import { KEPT_TOAST } from './DisputeCard';
import type { FactActions } from './FactCard';
import { Modal } from '../../shell/Modal';
import { canSaveEdit, fieldsFromRows, rowsOf, tagsFromText, type FieldRow } from './facts';

interface Props {
  fact: Fact;
  keep: boolean;
  actions: FactActions;
  onClose: () => void;
}

export function EditFactModal({ fact, keep, actions, onClose }: Props) {
  const [statement, setStatement] = useState(fact.statement);
  const [rows, setRows] = useState<FieldRow[]>(() => rowsOf(fact.fields));
  const [tags, setTags] = useState(fact.tags.join(', '));
  const [saving, setSaving] = useState(false);
  const confirmed = fact.status === 'user_confirmed';

  const setRow = (i: number, patch: Partial<FieldRow>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  const save = async () => {
    setSaving(true);
    const edits = { statement: statement.trim(), fields: fieldsFromRows(rows, fact.fields), tags: tagsFromText(tags) };
    await actions.change(
      () => (keep ? api.resolveFactDispute(fact.id, edits) : api.confirmFact(fact.id, edits)),
      keep ? KEPT_TOAST : 'Fact confirmed.',
    );
    setSaving(false);
    onClose();
  };

  return (
    <Modal title="Edit fact" busy={saving} onClose={onClose}>
      <p className="muted">
        {fact.domain} · {fact.kind}. Saving confirms the fact with these values
        {confirmed ? ' and bumps its version if the wording or fields changed' : ''}.
      </p>
      <label>
        Statement
        <textarea required rows={3} value={statement} onChange={(e) => setStatement(e.target.value)} />
      </label>
      <div className="field-label">Exact values</div>
      <p className="muted small">
        Dates, numbers, names and titles agents must copy exactly rather than reword. If you change one, update the
        statement above to match — they aren’t linked automatically.
      </p>
      {rows.map((row, i) => (
        <div key={i} className="field-row">
          <input aria-label="Name" placeholder="name" value={row.name} onChange={(e) => setRow(i, { name: e.target.value })} />
          <input
            aria-label={`Value of ${row.name || 'new field'}`}
            placeholder="value"
            value={row.value}
            onChange={(e) => setRow(i, { value: e.target.value })}
          />
          <button className="icon-button" title="Remove" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button onClick={() => setRows([...rows, { name: '', value: '' }])}>+ Add value</button>
      <label>
        Tags
        <input value={tags} placeholder="comma separated, e.g. leadership, rust" onChange={(e) => setTags(e.target.value)} />
      </label>
      <div className="modal-actions">
        <button disabled={saving} onClick={onClose}>
          Cancel
        </button>
        <button className="primary" disabled={saving || !canSaveEdit(statement, rows)} onClick={() => void save()}>
          {saving ? 'Saving…' : keep ? 'Save & keep this version' : 'Save & confirm'}
        </button>
      </div>
    </Modal>
  );
}
