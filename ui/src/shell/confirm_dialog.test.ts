import { describe, expect, it } from 'vitest';
import { onConfirmDialog } from './events';
import { Store } from './store';

describe('questions the program asks in the page', () => {
  it('shows the question and sends the answer back under its id', async () => {
    const store = new Store();
    const answers: Array<[string, boolean]> = [];
    const done = onConfirmDialog(store, { id: 'q-1', title: 'Restore Database', message: 'Continue?' }, async (id, yes) => {
      answers.push([id, yes]);
    });
    const question = store.get().question;
    expect(question?.title).toBe('Restore Database');
    expect(question?.message).toBe('Continue?');
    question?.resolve(false);
    await done;
    expect(answers).toEqual([['q-1', false]]);
    expect(store.get().question).toBeNull();
  });
});
