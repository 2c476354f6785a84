// Times as the stores write them. SQLite's own "YYYY-MM-DD HH:MM:SS" is UTC;
// RFC 3339 texts carry their offset.
export function parseStoredTime(text: string | null | undefined): number {
  if (!text) return Number.NaN;
  const sqlite = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(?:\.\d+)?)$/.exec(text);
  return Date.parse(sqlite ? `${sqlite[1]}T${sqlite[2]}Z` : text);
}

export function localDateTime(text: string | null | undefined): string {
  const t = parseStoredTime(text);
  return Number.isNaN(t) ? (text ?? '') : new Date(t).toLocaleString();
}

export function localDate(text: string | null | undefined): string {
  const t = parseStoredTime(text);
  return Number.isNaN(t) ? (text ?? '') : new Date(t).toLocaleDateString();
}
