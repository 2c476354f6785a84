// Open state of a top-bar popover that closes on a click outside it.
import { useEffect, useRef, useState } from 'react';

export function usePopover(): [boolean, (open: boolean) => void, React.RefObject<HTMLDivElement | null>] {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onClick = (e: MouseEvent) => {
      const target = e.target as Element;
      // Answering a question the popover asked is not a click away from it.
      if (target.closest?.('.modal-backdrop')) return;
      if (ref.current && !ref.current.contains(target)) setOpen(false);
    };
    document.addEventListener('mousedown', onClick);
    return () => document.removeEventListener('mousedown', onClick);
  }, [open]);
  return [open, setOpen, ref];
}
