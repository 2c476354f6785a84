// The excerpt of a search hit around the first match of the search text,
// as pieces of plain text with the matches flagged (never HTML).

export interface ExcerptPiece {
  text: string;
  match: boolean;
}

const CONTEXT = 60;
const HEAD = 120;

export function excerptText(content: string, search: string): string {
  const needle = search.toLowerCase();
  const at = needle === '' ? -1 : content.toLowerCase().indexOf(needle);
  if (at < 0) return `${content.slice(0, HEAD)}...`;
  const start = Math.max(0, at - CONTEXT);
  const end = Math.min(content.length, at + search.length + CONTEXT);
  return `${start > 0 ? '...' : ''}${content.slice(start, end)}${end < content.length ? '...' : ''}`;
}

// Splits `text` at every case-insensitive occurrence of `search`, taken literally.
export function markMatches(text: string, search: string): ExcerptPiece[] {
  if (search === '') return [{ text, match: false }];
  const lower = text.toLowerCase();
  const needle = search.toLowerCase();
  const pieces: ExcerptPiece[] = [];
  let from = 0;
  for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
    if (at > from) pieces.push({ text: text.slice(from, at), match: false });
    pieces.push({ text: text.slice(at, at + needle.length), match: true });
    from = at + needle.length;
  }
  if (from < text.length) pieces.push({ text: text.slice(from), match: false });
  return pieces;
}

export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}
