// The frame of the page's dialogs: a titled box over the page that closes on its
// ×, Escape or a click beside it, but not while its call runs.
import type { ReactNode } from 'react';
import { useEscape } from './escape';

interface Props {
  title: string;
  busy: boolean;
  small?: boolean;
  onClose: () => void;
  children: ReactNode;
}

export function Modal({ title, busy, small, onClose, children }: Props) {
  useEscape(onClose, !busy);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div className={small ? 'modal small form-modal' : 'modal form-modal'} role="dialog" aria-label={title}>
        <div className="modal-head">
          <h3>{title}</h3>
          <button className="icon-button" title="Close" disabled={busy} onClick={onClose}>
            ×
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
