import { describe, expect, it } from 'vitest';
import { excerptText, fileName, markMatches } from './excerpt';

describe('search excerpts', () => {
  const long = `${'a'.repeat(10)}needle${'b'.repeat(200)}`;

  it('shows the head of a chunk when there is no search text or no match', () => {
    expect(excerptText('x'.repeat(50), '')).toBe(`${'x'.repeat(50)}...`);
    expect(excerptText('y'.repeat(300), 'zzz')).toBe(`${'y'.repeat(120)}...`);
  });

  it('cuts 60 characters around the first match, marking what was cut', () => {
    expect(excerptText(long, 'NEEDLE')).toBe(`${'a'.repeat(10)}needle${'b'.repeat(60)}...`);
    const middle = `${'a'.repeat(100)}needle${'b'.repeat(10)}`;
    expect(excerptText(middle, 'needle')).toBe(`...${'a'.repeat(60)}needle${'b'.repeat(10)}`);
  });

  it('matches search text literally, case-insensitively, and every occurrence', () => {
    expect(markMatches('Learn C++ and c++ today', 'c++')).toEqual([
      { text: 'Learn ', match: false },
      { text: 'C++', match: true },
      { text: ' and ', match: false },
      { text: 'c++', match: true },
      { text: ' today', match: false },
    ]);
    expect(markMatches('a.b axb', '.')).toEqual([
      { text: 'a', match: false },
      { text: '.', match: true },
      { text: 'b axb', match: false },
    ]);
  });

  it('keeps markup in the text as text', () => {
    const pieces = markMatches('<img src=x onerror=alert(1)>', 'img');
    expect(pieces.map((p) => p.text).join('')).toBe('<img src=x onerror=alert(1)>');
  });

  it('takes the last path part as the file name', () => {
    expect(fileName('/home/u/vault/q3-report.pdf')).toBe('q3-report.pdf');
  });
});

describe('stored times', async () => {
  const { parseStoredTime } = await import('./time');
  it.each([
    ['2026-01-02 03:04:05', Date.UTC(2026, 0, 2, 3, 4, 5)],
    ['2026-01-02T03:04:05+02:00', Date.UTC(2026, 0, 2, 1, 4, 5)],
    ['2026-01-02T03:04:05.250Z', Date.UTC(2026, 0, 2, 3, 4, 5, 250)],
  ])('%s is read in its own zone', (text, ms) => {
    expect(parseStoredTime(text)).toBe(ms);
  });
  it('reads nothing from an empty or odd text', () => {
    expect(parseStoredTime('')).toBeNaN();
    expect(parseStoredTime('yesterday')).toBeNaN();
  });
});
