// The update check: one at a time, every six hours, announcing a new version
// once in the notification list.
import { api, type UpdateCheckResult } from '../api';
import { errorText } from '../ipc';
import type { UpdateState } from './records';
import type { Store } from './store';

let announced: string | null = null;

// The check's answer on a build without a feed: nothing failed, nothing was asked.
export const NO_FEED = 'This build has no update feed';

const CHECKS_BY_ITSELF =
  "Velmorant checks the project's download server for a newer version when it starts and every six hours. The " +
  "request carries only this app's version and your operating system, never anything from your vault, and " +
  'nothing is ever installed without you.';
const CHECKS_NEVER =
  "This build doesn't check for updates by itself. Look for the latest version on the project's download page.";

export interface UpdatesCardTexts {
  // What the card says the program does about updates.
  intro: string;
  // The outcome of the last check; empty before any.
  status: string;
  // Whether "Check for updates" is offered: a build without a feed has nothing to ask.
  canCheck: boolean;
}

export function updatesCardTexts(update: UpdateState, result: UpdateCheckResult | null): UpdatesCardTexts {
  if (update.state === 'failed' && update.reason === NO_FEED) return { intro: CHECKS_NEVER, status: '', canCheck: false };
  return { intro: CHECKS_BY_ITSELF, status: updateStatus(update, result), canCheck: true };
}

function updateStatus(update: UpdateState, result: UpdateCheckResult | null): string {
  if (update.state === 'failed')
    return `Couldn't check for updates: ${update.reason}. You can try again, or look for the latest version on the project's download page.`;
  if (update.state === 'done' && result?.available)
    return `Version ${result.latest_version} is available. You have ${result.current_version}.`;
  if (update.state === 'done')
    return `You're up to date (v${result?.current_version ?? ''}). Last checked ${new Date(update.checkedAt).toLocaleString()}.`;
  if (update.state === 'checking') return 'Checking…';
  return '';
}

export async function checkForUpdates(store: Store, check = api.checkForUpdate): Promise<void> {
  if (store.get().update.state === 'checking') return;
  store.set({ update: { state: 'checking' } });
  try {
    const result = await check();
    store.set({ update: { state: 'done', checkedAt: Date.now() }, updateResult: result });
    if (result?.available && result.latest_version && result.latest_version !== announced) {
      announced = result.latest_version;
      store.pushNotification({
        group: 'system',
        title: `Update available: v${result.latest_version}`,
        detail: `You're on v${result.current_version ?? ''} — see the sidebar to download.`,
        timestamp: new Date().toISOString(),
      });
    }
  } catch (e) {
    store.set({ update: { state: 'failed', checkedAt: Date.now(), reason: errorText(e) } });
  }
}

export function openUpdateDownload(result: UpdateCheckResult | null) {
  const url = result?.download_url ?? result?.release_url;
  if (url) void api.openExternalUrl(url).catch(() => undefined);
}

// The product's download page, for when no update result names an address.
export const DOWNLOAD_PAGE = 'https://velmorant.example/velmorant-drive/download/';

export function openDownloadPage(result: UpdateCheckResult | null) {
  const url = result?.download_url ?? result?.release_url ?? DOWNLOAD_PAGE;
  void api.openExternalUrl(url).catch(() => undefined);
}
