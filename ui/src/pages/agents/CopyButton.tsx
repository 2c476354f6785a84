// A copy button's label: "Copy", then "Copied!" or "Copy failed" for two seconds.
import { useEffect, useRef, useState } from 'react';

export function useCopy(): [string, (text: string) => void] {
  const [label, setLabel] = useState('Copy');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (text: string) => {
    const show = (l: string) => {
      setLabel(l);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setLabel('Copy'), 2000);
    };
    navigator.clipboard.writeText(text).then(
      () => show('Copied!'),
      () => show('Copy failed'),
    );
  };
  return [label, copy];
}

export function CopyButton({ text, disabled }: { text: string; disabled?: boolean }) {
  const [label, copy] = useCopy();
  return (
    <button disabled={disabled} onClick={() => copy(text)}>
      {label}
    </button>
  );
}
