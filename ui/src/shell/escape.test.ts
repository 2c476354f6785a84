import { describe, expect, it } from 'vitest';
import { EscapeStack } from './escape';

describe('Escape in dialogs', () => {
  it('closes only the dialog on top, then the one under it', () => {
    const stack = new EscapeStack();
    const closed: string[] = [];
    stack.push({ close: () => closed.push('form') });
    const removeQuestion = stack.push({ close: () => closed.push('question') });
    expect(stack.press('Enter')).toBe(false);
    expect(stack.press('Escape')).toBe(true);
    removeQuestion();  // the question answered goes away
    expect(stack.press('Escape')).toBe(true);
    expect(closed).toEqual(['question', 'form']);
  });

  it('leaves the key alone with no dialog open', () => {
    const stack = new EscapeStack();
    const remove = stack.push({ close: () => undefined });
    remove();
    expect(stack.press('Escape')).toBe(false);
  });
});
