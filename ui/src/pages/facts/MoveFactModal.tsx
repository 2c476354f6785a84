// Move fact: another domain or kind, with what the move changes for agents and links.
import { useState } from 'react';
import { api, type Fact } from '../../api';
import { errorText } from '../../ipc';
import { store } from '../../shell/store';
import type { FactActions } from './FactCard';
import { Modal } from '../../shell/Modal';
import { domainsOf, moveNotices, movedToast, NAME_RULE, normalizeName, validName } from './facts';

interface Props {
  fact: Fact;
  facts: readonly Fact[];
  actions: FactActions;
  onClose: () => void;
}

export function MoveFactModal({ fact, facts, actions, onClose }: Props) {
  const [domainText, setDomainText] = useState(fact.domain);
  const [kindText, setKindText] = useState(fact.kind);
  const [moving, setMoving] = useState(false);
  const domain = normalizeName(domainText);
  const kind = normalizeName(kindText);
  const valid = validName(domain) && validName(kind);
  const changed = domain !== fact.domain || kind !== fact.kind;
  const notices = valid ? moveNotices(fact, facts, domain) : null;
  const kinds = [...new Set(facts.filter((f) => f.domain === domain).map((f) => f.kind))].sort();

  const move = async () => {
    setMoving(true);
    try {
      const answer = await api.recategorizeFact(fact.id, domain, kind);
      store.showToast(movedToast(domain, kind, answer), 'success');
      actions.refresh();
      onClose();
    } catch (e) {
      store.showToast(`Couldn’t move the fact: ${errorText(e)}`, 'error');
      setMoving(false);
    }
  };

  return (
    <Modal title="Move fact" busy={moving} small onClose={onClose}>
      <p className="fact-statement">{fact.statement}</p>
      <label>
        Domain
        <input list="move-domains" value={domainText} onChange={(e) => setDomainText(e.target.value)} />
      </label>
      <datalist id="move-domains">
        {domainsOf(facts).map((d) => (
          <option key={d} value={d} />
        ))}
      </datalist>
      <label>
        Kind
        <input list="move-kinds" value={kindText} onChange={(e) => setKindText(e.target.value)} />
      </label>
      <datalist id="move-kinds">
        {kinds.map((k) => (
          <option key={k} value={k} />
        ))}
      </datalist>
      {!valid && <p className="bad">{NAME_RULE}</p>}
      {notices && <p className="muted">{notices.visibility}</p>}
      {notices?.detaches && <p className="strong-orange">{notices.detaches}</p>}
      <div className="modal-actions">
        <button disabled={moving} onClick={onClose}>
          Cancel
        </button>
        <button className="primary" disabled={moving || !changed || !valid} onClick={() => void move()}>
          {moving ? 'Moving…' : 'Move'}
        </button>
      </div>
    </Modal>
  );
}
