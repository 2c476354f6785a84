import { renderToStaticMarkup } from 'react-dom/server';
import { expect, it } from 'vitest';
import { Page } from './pages';

it('says that a route naming no page has none', () => {
  expect(renderToStaticMarkup(<Page route="/reports" />)).toContain('There is no page at /reports.');
});
