// End-to-end run of the desktop UI against the real program: first-run setup,
// boot, Dashboard, a file dropped into the vault on the Files page and in File
// Details, global search, the connector popover, and a failed file's
// notification. Drives Debian's chromium through playwright-core.
//
//   node tests/e2e/desktop_ui.e2e.mjs <path to velmorant-rozor> [<screenshot folder>]
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { clearDatabaseAnswering, fail, runInBrowser, step } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const shots = path.resolve(process.argv[3] ?? 'build/e2e-screenshots');

await runInBrowser(binary, shots, {
  before: (root) => {
    const dbFolder = path.join(root, 'db');
    const vault = path.join(root, 'vault');
    for (const dir of [dbFolder, vault]) mkdirSync(dir, { recursive: true });
    return { dbFolder, vault };
  },
  run: async ({ page, launchUrl, dbFolder, vault }) => {
    await step('first-run setup with two folders', async () => {
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByTestId('setup-db').fill(dbFolder);
      await page.getByTestId('setup-files').fill(vault);
      await page.screenshot({ path: path.join(shots, 'setup.png') });
      await page.getByRole('button', { name: 'Save & Initialize Engine' }).click();
    });

    await step('boot steps end on the Dashboard', async () => {
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
      await page.getByTestId('getting-started').waitFor();
      await page.screenshot({ path: path.join(shots, 'dashboard.png') });
    });

    await step('a dropped Markdown file appears on Files with its badge and in File Details', async () => {
      writeFileSync(path.join(vault, 'zebra-notes.md'), '# Zebra notes\n\nThe quokka conference is in Perth next spring.\n');
      await page.goto(new URL('/#/files', launchUrl).toString().replace(/\?token=[^#]*/, ''));
      const deadline = Date.now() + 60_000;
      while (!(await page.getByText('zebra-notes.md').count())) {
        if (Date.now() > deadline) fail('the file never appeared on the Files page');
        await page.getByRole('button', { name: 'Refresh' }).click();
        await page.waitForTimeout(500);
      }
      const badge = await page.getByTestId('files-badge').textContent();
      if (Number(badge) < 1) fail(`files badge shows ${badge}`);
      await page.screenshot({ path: path.join(shots, 'files.png') });
      await page.getByRole('button', { name: 'View chunks' }).first().click();
      await page.getByTestId('file-details').getByText('quokka conference').waitFor();
      await page.screenshot({ path: path.join(shots, 'file-details.png') });
      await page.getByTitle('Close').click();
    });

    await step('a global search on the Dashboard finds it', async () => {
      await page.getByRole('link', { name: /Dashboard/ }).click();
      await page.getByTestId('search-input').fill('quokka');
      await page.getByTestId('search-input').press('Enter');
      await page.getByTestId('search-results').getByText('Source: zebra-notes.md').waitFor();
      await page.screenshot({ path: path.join(shots, 'search.png') });
    });

    await step('the connector popover shows running and turns off and on', async () => {
      await page.getByTestId('connector-button').click();
      const popover = page.getByTestId('connector-popover');
      await popover.getByText('Running').waitFor();
      await page.screenshot({ path: path.join(shots, 'connector.png') });
      await popover.getByRole('button', { name: 'Turn off connector' }).click();
      await page.getByRole('dialog', { name: 'Turn off the AI tool connector?' }).getByRole('button', { name: 'Yes' }).click();
      await popover.getByText('Stopped').waitFor();
      await page.getByText('AI tool connector turned off.').waitFor();
      await popover.getByRole('button', { name: 'Start connector' }).click();
      await popover.getByText('Running').waitFor();
      await page.getByText('AI tool connector started.').waitFor();
    });

    await step('a failed file shows a notification', async () => {
      // Audio that is not audio cannot be transcribed.
      writeFileSync(path.join(vault, 'voice-memo.mp3'), 'not audio at all');
      await page.getByTestId('notifications-button').waitFor();
      const deadline = Date.now() + 60_000;
      while (!(await page.getByTestId('notifications-button').getAttribute('title'))?.includes('unread')) {
        if (Date.now() > deadline) fail('no notification for the failed file');
        await page.waitForTimeout(300);
      }
      await page.getByTestId('notifications-button').click();
      await page.getByTestId('notifications-popover').getByText('Failed to index voice-memo.mp3').waitFor();
      await page.screenshot({ path: path.join(shots, 'notifications.png') });
    });

    await step('clear_database asks in the page without a window, and Yes clears', async () => {
      const confirmed = await clearDatabaseAnswering(page, 'Yes');
      if (!confirmed.ok || confirmed.value !== 'Database cleared and vault rescan started') {
        fail(`confirmed: ${JSON.stringify(confirmed)}`);
      }
    });
  },
});
