import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { Entity } from '../../api';
import { OrphanList } from './OrphanList';

const items = (n: number): Entity[] =>
  Array.from({ length: n }, (_, i) => ({ entity_id: `t${i}`, entity_type: 'Topic', display_name: `Topic ${i}` }));

describe('items without relationships', () => {
  it('has one chip per item however many there are', () => {
    const html = renderToStaticMarkup(<OrphanList items={items(301)} onOpen={() => undefined} />);
    expect(html).toContain('Items with no relationships (301)');
    expect(html.match(/<button/g)?.length).toBe(301);
    expect(html).toContain('>Topic 300</button>');
  });

  it('shows nothing when every item has a relationship', () => {
    expect(renderToStaticMarkup(<OrphanList items={[]} onOpen={() => undefined} />)).toBe('');
  });
});
