// Starting and turning off the connector from any view, with the same question and toasts.
import { startConnector, stopConnector } from './boot';
import { store } from './store';
import { errorText } from '../ipc';

export async function startConnectorWithToast(): Promise<void> {
  try {
    await startConnector(store);
    store.showToast('AI tool connector started.', 'success');
  } catch {
    store.showToast('Failed to start the AI tool connector.', 'error');
  }
}

export function confirmTurnOff(): Promise<boolean> {
  return store.ask(
    'Turn off the AI tool connector?',
    'Connected AI tools lose access to your files right away, and it stays off when the app restarts until you turn it back on.',
  );
}

export async function stopConnectorWithToast(): Promise<void> {
  try {
    await stopConnector(store);
    store.showToast('AI tool connector turned off.', 'success');
  } catch (e) {
    store.showToast(`Could not turn off the connector: ${errorText(e)}`, 'error');
  }
}
