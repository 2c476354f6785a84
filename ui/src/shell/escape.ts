// Escape closes the dialog on top, and only that one: a question asked over a
// form closes first, the form with the next press.
import { useEffect, useRef } from 'react';

export class EscapeStack {
  private closers: Array<{ close: () => void }> = [];

  // Registers a dialog's close action on top; the answer takes it off again.
  push(entry: { close: () => void }): () => void {
    this.closers.push(entry);
    return () => {
      const at = this.closers.lastIndexOf(entry);
      if (at >= 0) this.closers.splice(at, 1);
    };
  }

  // True when a dialog took the key.
  press(key: string): boolean {
    if (key !== 'Escape') return false;
    const top = this.closers[this.closers.length - 1];
    if (!top) return false;
    top.close();
    return true;
  }
}

const dialogs = new EscapeStack();
let listening = false;

// Closes the calling dialog on Escape while `enabled` (not while its call runs).
export function useEscape(close: () => void, enabled = true): void {
  const entry = useRef({ close });
  entry.current.close = close;
  useEffect(() => {
    if (!enabled) return;
    if (!listening) {
      listening = true;
      window.addEventListener('keydown', (e) => {
        if (dialogs.press(e.key)) e.preventDefault();
      });
    }
    return dialogs.push(entry.current);
  }, [enabled]);
}
