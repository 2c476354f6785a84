import { describe, expect, it } from 'vitest';
import type { Entity } from '../api';
import { somethingIndexed } from './Dashboard';

const profile: Entity = { entity_id: 'profile-default', entity_type: 'person', display_name: 'My Profile' };
const person: Entity = { entity_id: 'people/jane', entity_type: 'person', display_name: 'Jane' };

describe('getting started checklist', () => {
  it.each([
    ['a new vault holding only the profile', [], [profile], false],
    ['nothing read yet', undefined, undefined, false],
    ['an indexed file', [{ path: '/v/a.md' }], [profile], true],
    ['an entity an agent wrote', [], [profile, person], true],
  ])('ticks the indexed item for %s: %s', (_, files, entities, done) => {
    expect(somethingIndexed(files, entities)).toBe(done);
  });
});
