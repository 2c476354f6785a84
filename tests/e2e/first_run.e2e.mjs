// First run as a new user meets it, without a display and without the
// embedding model: a path the engine refuses and the way back from it, the
// page's own folder picker, a yes/no question the program asks in the page,
// the notice that search runs on keywords, and a vault of 10,000 files on the
// Files page. Drives Debian's chromium through playwright-core.
//
//   node tests/e2e/first_run.e2e.mjs <path to velmorant-rozor> [<screenshot folder>]
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { ADDRESS, clearDatabaseAnswering, fail, invokeInPage, runInBrowser, step } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const shots = path.resolve(process.argv[3] ?? 'build/e2e-screenshots/first-run');
const FILES = 10_000;

await runInBrowser(binary, shots, {
  timeout: 30_000,
  // The files are there before the engine starts: its first indexing pass
  // takes them one after the other, without a watcher event for each.
  before: (root, env) => {
    // A data folder whose name has no place to break: the notices that name
    // the model folder under it must wrap it inside their boxes.
    env.XDG_DATA_HOME = path.join(root, 'user_data_folder_with_a_long_name_that_has_no_place_to_break');
    const vault = path.join(root, 'vault');
    mkdirSync(vault, { recursive: true });
    for (let i = 0; i < FILES; i += 1) {
      const n = String(i).padStart(5, '0');
      writeFileSync(path.join(vault, `note-${n}.md`), `Note ${n} about walrus${n}.\n`);
    }
    return { vault, dbFolder: path.join(root, 'data', 'db'), started: Date.now() };
  },
  run: async ({ page, program, vault, dbFolder, started }) => {
    // Picks `target` in the page's folder picker, typing its parent and
    // clicking the folder itself, as a user would.
    const pickFolder = async (browseButton, target) => {
      await page.getByTestId(browseButton).click();
      const dialog = page.getByTestId('path-dialog');
      await dialog.waitFor();
      await dialog.getByTestId('path-dialog-path').fill(path.dirname(target));
      await dialog.getByTestId('path-dialog-path').press('Enter');
      await dialog.getByTestId('path-dialog-entry').filter({ hasText: path.basename(target) }).click();
      const deadline = Date.now() + 10_000;
      while ((await dialog.getByTestId('path-dialog-path').inputValue()) !== target) {
        if (Date.now() > deadline) fail(`the picker never opened ${target}`);
        await page.waitForTimeout(100);
      }
      await dialog.getByTestId('path-dialog-choose').click();
      await dialog.waitFor({ state: 'detached' });
    };

    await step('a relative database path is refused and the setup screen stays, with the reason', async () => {
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByTestId('setup-db').fill('my-vault-db');
      await page.getByTestId('setup-files').fill(vault);
      await page.getByRole('button', { name: 'Save & Initialize Engine' }).click();
      const error = page.getByTestId('setup-error');
      await error.getByText("The database path 'my-vault-db/memory.db' is not a full path.", { exact: false }).waitFor();
      if ((await page.getByTestId('setup-db').inputValue()) !== 'my-vault-db') fail('the typed path was lost');
      await page.screenshot({ path: path.join(shots, 'refused.png') });
    });

    await step('the folder picker in the page recovers: a new database folder, the files folder', async () => {
      mkdirSync(path.dirname(dbFolder), { recursive: true });
      await pickFolder('setup-files-browse', vault);
      // The database folder does not exist yet: its parent is picked and the
      // new name typed after it.
      await pickFolder('setup-db-browse', path.dirname(dbFolder));
      await page.getByTestId('setup-db').fill(dbFolder);
      if ((await page.getByTestId('setup-files').inputValue()) !== vault) fail('the picked files folder was not taken');
      await page.screenshot({ path: path.join(shots, 'picked.png') });
      await page.getByRole('button', { name: 'Save & Initialize Engine' }).click();
      // The new database folder is made only once the user has seen its name.
      const create = page.getByRole('dialog', { name: 'Create this folder?' });
      await create.getByText(dbFolder, { exact: false }).waitFor();
      if (existsSync(dbFolder)) fail('the database folder was made before the user agreed');
      await create.getByRole('button', { name: 'Create' }).click();
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    });

    await step('search says once, visibly, that it runs on keywords until the model is there', async () => {
      const notice = page.getByTestId('search-mode-notice');
      await notice.getByText('Semantic search is off until the embedding model is present', { exact: false }).waitFor();
      await notice.getByText('all-MiniLM-L6-v2', { exact: false }).waitFor();
      await page.getByTestId('notifications-button').click();
      const popover = page.getByTestId('notifications-popover');
      await popover.getByText('Semantic search is off until the embedding model is present').waitFor();
      await page.screenshot({ path: path.join(shots, 'search-mode.png') });
      // The model folder's path wraps inside the banner and the notification.
      const overflowing = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="search-mode-notice"], [data-testid="notifications-popover"], .notification')]
          .filter((e) => e.scrollWidth > e.clientWidth + 1)
          .map((e) => `${e.className}: ${e.scrollWidth} > ${e.clientWidth}`),
      );
      if (overflowing.length > 0) fail(`text runs past its box: ${overflowing.join('; ')}`);
      await page.getByTestId('notifications-button').click();
      await notice.getByTitle('Dismiss').click();
    });

    await step('clear_database asks in the page, and No is honoured', async () => {
      const declined = await clearDatabaseAnswering(page, 'No');
      if (declined.ok || declined.error !== 'Clear database cancelled: not confirmed.') {
        fail(`declined: ${JSON.stringify(declined)}`);
      }
    });

    await step(`${FILES} files are indexed`, async () => {
      // Indexing is watched through the same command the Files page reads,
      // every two seconds.
      const deadline = Date.now() + 360_000;
      let count = 0;
      while (count < FILES) {
        if (Date.now() > deadline) fail(`only ${count} of ${FILES} files indexed`);
        await page.waitForTimeout(2000);
        const reply = await invokeInPage(page, 'get_ingested_files');
        count = reply.ok ? reply.value.length : 0;
      }
      process.stdout.write(`(${Math.round((Date.now() - started) / 1000)} s) `);
    });

    await step('the UI address is printed again as the last line of start-up', async () => {
      const deadline = Date.now() + 30_000;
      while ((program.stdout().match(new RegExp(ADDRESS, 'g')) ?? []).length < 2) {
        if (Date.now() > deadline) fail(`the address was printed once only:\n${program.stdout().slice(-2000)}`);
        await page.waitForTimeout(200);
      }
      const lines = program.stdout().split('\n');
      const again = lines.findLastIndex((l) => ADDRESS.test(l));
      if (!lines[again - 1]?.includes('Vault rescan completed')) fail(`printed after: ${lines[again - 1]}`);
    });

    await step(`the Files page stays usable with ${FILES} files`, async () => {
      await page.getByRole('link', { name: /Files/ }).click();
      await page.getByTestId('files-title').getByText(`Files (${FILES})`).waitFor();
      const rows = await page.getByTestId('file-row').count();
      if (rows !== 100) fail(`${rows} rows drawn at once`);
      await page.getByTestId('files-page').first().getByText(`1–100 of ${FILES}`).waitFor();
      await page.getByTestId('files-next').first().click();
      await page.getByTestId('files-page').first().getByText(`101–200 of ${FILES}`).waitFor();
      await page.getByTestId('search-input').fill('note-09999');
      await page.getByTestId('files-title').getByText('Files (1)').waitFor();
      await page.screenshot({ path: path.join(shots, 'files.png') });
    });

    await step('the Activity popover stays inside the window and the sidebar stays in place', async () => {
      await page.getByTestId('search-input').fill('');
      await page.getByTitle(/Activity|Indexing/).click();
      const box = await page.locator('.popover').boundingBox();
      if (!box || box.height > 860 * 0.75) fail(`the popover is ${box?.height} px tall`);
      await page.screenshot({ path: path.join(shots, 'activity.png') });
      await page.mouse.wheel(0, 5000);
      await page.waitForTimeout(200);
      const sidebar = await page.locator('.sidebar').boundingBox();
      if (!sidebar || Math.abs(sidebar.y) > 1) fail(`the sidebar scrolled away to ${sidebar?.y}`);
    });
  },
});
