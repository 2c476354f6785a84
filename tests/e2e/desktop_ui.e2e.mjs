// End-to-end run of the desktop UI against the real program: first-run setup,
// boot, Dashboard, a file dropped into the vault on the Files page and in File
// Details, global search, the connector popover and its entries in the Agents
// page's activity log, an agent granted a tier on the Access tab that chats with
// the user over the connector and is removed, an agent's proposed fact that the
// user edits and confirms on the Facts page before exporting the facts file, a
// task on the Tasks page that an agent claims over the connector and the user
// completes, an agent's job posting with its linked letter on the Applications
// page, a document an agent writes over the connector on the Files page, a
// failed file's notification, and the Settings page moving the connector to
// another port, which it keeps after the program restarts.
// Drives Debian's chromium through playwright-core.
//
//   node tests/e2e/desktop_ui.e2e.mjs <path to velmorant-rozor> [<screenshot folder>]
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';
import { clearDatabaseAnswering, connectAgent, testEnvironment } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const shots = path.resolve(process.argv[3] ?? 'build/e2e-screenshots');
mkdirSync(shots, { recursive: true });

const { root, env, remove } = testEnvironment();
const dbFolder = path.join(root, 'db');
const vault = path.join(root, 'vault');
for (const dir of [dbFolder, vault]) mkdirSync(dir, { recursive: true });

// Stands in for xdg-open: records what the program asked to open.
const fakeBin = path.join(root, 'bin');
const opened = path.join(root, 'opened.txt');
mkdirSync(fakeBin);
writeFileSync(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
env.PATH = `${fakeBin}:${env.PATH}`;

function fail(message) {
  throw new Error(message);
}

async function step(name, fn) {
  process.stdout.write(`- ${name} ... `);
  await fn();
  process.stdout.write('ok\n');
}

let output = '';
let program;

// Starts the program and answers the UI address it prints.
function launch() {
  program = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  program.stdout.on('data', (d) => (output += d));
  program.stderr.on('data', (d) => (output += d));
  const started = program;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI address printed:\n${output}`)), 30_000);
    const check = () => {
      const m = output.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_\-]+/g);
      if (m) {
        clearTimeout(timer);
        resolve(m[m.length - 1]);
      }
    };
    started.stdout.on('data', check);
    started.on('exit', (code) => reject(new Error(`program ended (${code}):\n${output}`)));
  });
}

async function stopProgram() {
  if (!program || program.exitCode !== null) return;
  const ended = new Promise((r) => program.once('exit', r));
  program.kill('SIGTERM');
  const timer = setTimeout(() => program.kill('SIGKILL'), 5_000);
  await ended;
  clearTimeout(timer);
}

let browser;
let failureShot = async () => undefined;
let exitCode = 0;
try {
  const launchUrl = await launch();

  browser = await launchChromium(path.join(root, 'chromium'), { viewport: { width: 1280, height: 860 } });
  const page = browser.pages()[0] ?? (await browser.newPage());
  page.setDefaultTimeout(45_000);
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e}`));
  failureShot = async () => {
    await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => undefined);
    console.error(`page console:\n${consoleLines.join('\n')}`);
  };
  await page.goto(launchUrl);

  // The page's own health probe of the connector on `port` answers, and the page's policy has
  // refused none of its requests.
  const expectPageReachesConnector = async (port) => {
    const reached = await page.evaluate(
      (p) => fetch(`http://127.0.0.1:${p}/health`).then((r) => r.ok, () => false),
      port,
    );
    if (!reached) fail(`the page cannot reach the connector on port ${port}`);
    const refused = consoleLines.filter((l) => l.includes('Content Security Policy'));
    if (refused.length) fail(`the page's policy refused requests:\n${refused.join('\n')}`);
  };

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
    // A short window puts the results below the checklist's fold: the page brings them into view.
    await page.setViewportSize({ width: 1280, height: 520 });
    await page.getByTestId('search-input').fill('quokka');
    await page.getByTestId('search-input').press('Enter');
    await page.getByTestId('search-results').getByText('Source: zebra-notes.md').waitFor();
    await page.waitForFunction(() => {
      const r = document.querySelector('[data-testid="search-results"]').getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight;
    });
    await page.screenshot({ path: path.join(shots, 'search.png') });
    await page.setViewportSize({ width: 1280, height: 860 });
  });

  await step('the Activity popover tells an added, an updated and a deleted file apart', async () => {
    const row = (name) => page.getByTestId('activity-row').filter({ hasText: name });
    // Waits until the file's row in the open popover says `outcome`.
    const waitForOutcome = async (name, outcome) => {
      const deadline = Date.now() + 60_000;
      for (;;) {
        if (!(await page.getByTestId('activity-popover').count())) await page.getByTestId('activity-button').click();
        if ((await row(name).count()) && (await row(name).textContent()).endsWith(outcome)) return;
        if (Date.now() > deadline) fail(`${name} never showed "${outcome}"`);
        await page.waitForTimeout(300);
      }
    };
    writeFileSync(path.join(vault, 'gnu-notes.md'), '# Gnu notes\n\nThe gnu migration starts in May.\n');
    await waitForOutcome('gnu-notes.md', 'Added');
    writeFileSync(path.join(vault, 'zebra-notes.md'), '# Zebra notes\n\nThe quokka conference moved to Hobart.\n');
    await waitForOutcome('zebra-notes.md', 'Updated');
    rmSync(path.join(vault, 'gnu-notes.md'));
    await waitForOutcome('gnu-notes.md', 'Deleted');
    await page.screenshot({ path: path.join(shots, 'activity.png') });
    await page.getByTestId('activity-button').click();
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

  await step('the Agents page shows the connector switches in its activity log', async () => {
    await page.getByRole('link', { name: /Agents/ }).click();
    await page.getByRole('heading', { name: 'Agents' }).waitFor();
    await page.getByRole('tab', { name: 'Activity' }).click();
    const log = page.getByTestId('activity-tab');
    await log.getByText('connector_stop').waitFor();
    await log.getByText('connector_start').waitFor();
    await page.screenshot({ path: path.join(shots, 'agents-activity.png') });
  });

  await step('an agent granted a tier on the Access tab chats with the user over the connector, then is removed', async () => {
    const callTool = await connectAgent('e2e-agent');

    // Unknown agents are refused until the user grants them a tier.
    const refused = await callTool('read_messages', {});
    if (!refused.text.includes('Access denied')) fail(`a new agent was not refused: ${refused.text}`);
    await page.getByRole('tab', { name: 'Access' }).click();
    const row = page.getByTestId('agent-row-e2e-agent');
    await row.getByText('Pending approval').waitFor();
    await row.getByRole('checkbox', { name: 'Communication for e2e-agent' }).check();
    await row.getByText('Pending approval').waitFor({ state: 'detached' });

    const posted = await callTool('post_message', { body: 'Hello from <img src=x onerror=alert(1)> the agent' });
    if (posted.reply.error || posted.reply.result?.isError) fail(`post_message failed: ${posted.text}`);

    await page.getByRole('tab', { name: 'Activity' }).click();
    const log = page.getByTestId('activity-tab');
    await log.getByText('post_message').first().waitFor();
    await log.getByText('read_messages').first().waitFor();

    // The agent's message arrives without a reload and shows its markup as text.
    await page.getByRole('tab', { name: 'Chat' }).click();
    const chat = page.getByTestId('chat-tab');
    await chat.getByText('Hello from <img src=x onerror=alert(1)> the agent').waitFor();
    if ((await chat.locator('img').count()) !== 0) fail('an agent message was rendered as markup');
    await chat.getByPlaceholder('Leave a note for connected agents...').fill('Hi agent, the report is due Friday');
    await chat.getByRole('button', { name: 'Send' }).click();
    await chat.getByTestId('chat-message').filter({ hasText: 'Hi agent, the report is due Friday' }).waitFor();
    await chat.getByText('Not seen by any agent yet').waitFor();

    const read = await callTool('read_messages', {});
    if (!read.text.includes('the report is due Friday')) fail(`the agent did not read the user's message: ${read.text}`);
    await chat.getByText('e2e-agent: shown, not acknowledged').waitFor();
    await page.screenshot({ path: path.join(shots, 'agents-chat.png') });

    await page.getByRole('tab', { name: 'Access' }).click();
    await row.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog', { name: 'Remove agent?' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Removed “e2e-agent”.').waitFor();
    await row.waitFor({ state: 'detached' });
  });

  await step('an agent’s proposed fact appears on Facts, the user edits and confirms it, exports facts.md and imports an edit', async () => {
    await page.getByRole('link', { name: /Facts/ }).click();
    await page.getByRole('heading', { name: 'Facts', exact: true }).waitFor();
    // The search typed on the Dashboard still filters here, until cleared from the empty state.
    await page.getByText('No facts match “quokka”').waitFor();
    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.getByText('Nothing waiting for review').waitFor();
    await page.getByTestId('seed-card').waitFor();

    // The user gives the agent the communication tier and the career domain.
    const desktop = (cmd, args) =>
      page.evaluate(
        async ([cmd, args]) =>
          (await fetch('/ipc/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }) })).json(),
        [cmd, args],
      );
    for (const [cmd, args] of [
      ['update_agent_scope', { agentId: 'fact-agent', profileScope: false, communicationScope: true, fullRwScope: false }],
      ['set_agent_fact_domains', { agentId: 'fact-agent', domains: ['career'] }],
    ]) {
      const answer = await desktop(cmd, args);
      if (!answer.ok) fail(`${cmd} failed: ${answer.error}`);
    }
    const callTool = await connectAgent('fact-agent');
    const proposed = await callTool('propose_fact', {
      domain: 'career',
      kind: 'job',
      statement: 'Started at Acme Corp as a software engineer in 2019',
      fields: { employer: 'Acme Corp', start_year: 2019 },
      sources: [{ file: path.join(vault, 'cv.md'), note: 'page 1' }],
    });
    if (proposed.reply.error || proposed.reply.result?.isError) fail(`propose_fact failed: ${proposed.text}`);

    // It arrives without a refresh.
    const card = page.locator('.fact-card').filter({ hasText: 'Started at Acme Corp' });
    await card.getByText('Source: cv.md (page 1)').waitFor();
    await page.getByRole('tab', { name: 'Pending review (1)' }).waitFor();
    await page.screenshot({ path: path.join(shots, 'facts-pending.png') });

    await card.getByRole('button', { name: 'Edit & confirm' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit fact' });
    await dialog.getByLabel('Statement').fill('Joined Acme Corp as a senior software engineer in 2019');
    await dialog.getByRole('button', { name: '+ Add value' }).click();
    await dialog.getByLabel('Name').last().fill('badge');
    await dialog.getByLabel('Value of badge').fill('007');
    await page.screenshot({ path: path.join(shots, 'facts-edit.png') });
    await dialog.getByRole('button', { name: 'Save & confirm' }).click();
    await page.getByText('Fact confirmed.').waitFor();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('tab', { name: 'Confirmed (1)' }).click();
    const confirmed = page.locator('.fact-card').filter({ hasText: 'Joined Acme Corp as a senior software engineer in 2019' });
    await confirmed.getByText('· v2').waitFor();

    // The agent now reads the confirmed wording and exact values, typed as the user meant them.
    const read = await callTool('get_facts', { domain: 'career' });
    const got = read.reply.result?.structuredContent?.facts?.[0];
    if (got?.status !== 'user_confirmed' || got.statement !== 'Joined Acme Corp as a senior software engineer in 2019') {
      fail(`get_facts does not show the confirmed fact: ${read.text}`);
    }
    if (got.fields.start_year !== 2019 || got.fields.badge !== '007' || got.fields.employer !== 'Acme Corp') {
      fail(`the exact values were not kept as typed: ${JSON.stringify(got.fields)}`);
    }

    await page.getByRole('button', { name: 'Facts file…' }).click();
    const fileDialog = page.getByRole('dialog', { name: 'Facts file' });
    await fileDialog.getByRole('button', { name: 'Export & open in editor' }).click();
    const factsFile = path.join(root, 'config', 'VelmorantDrivePrivate', 'facts.md');
    await page.getByText(`Facts file written to ${factsFile} (1 facts) and opened in your editor.`).waitFor();
    const openedFile = existsSync(opened) ? readFileSync(opened, 'utf8').trim() : '';
    if (!openedFile.endsWith('/facts.md')) fail(`the editor was not asked to open facts.md: "${openedFile}"`);
    const exported = readFileSync(openedFile, 'utf8');
    if (!exported.includes('Joined Acme Corp as a senior software engineer in 2019') || !exported.includes('007')) {
      fail(`facts.md lacks the confirmed fact:\n${exported}`);
    }
    await fileDialog.getByRole('button', { name: 'Import changes…' }).click();
    await fileDialog.getByText('Nothing to import — the file matches your facts.').waitFor();

    // A wording changed in the editor comes back through the preview.
    writeFileSync(openedFile, exported.replaceAll('a senior software engineer', 'a staff software engineer'));
    await fileDialog.getByRole('button', { name: 'Back' }).click();
    await fileDialog.getByRole('button', { name: 'Import changes…' }).click();
    await fileDialog.getByText('0 new · 1 changed · 0 unchanged').waitFor();
    await page.screenshot({ path: path.join(shots, 'facts-file.png') });
    await fileDialog.getByRole('button', { name: 'Import 1 change', exact: true }).click();
    await fileDialog.getByText('Imported: 0 new, 1 updated.').waitFor();
    await fileDialog.getByText('The file was refreshed from your facts.').waitFor();
    await fileDialog.getByRole('button', { name: 'Done' }).click();
    await page.locator('.fact-card').filter({ hasText: 'Joined Acme Corp as a staff software engineer in 2019' }).waitFor();
  });

  await step('a task made on the Tasks page is claimed by an agent over the connector, and the user completes it', async () => {
    await page.getByRole('link', { name: /Tasks/ }).click();
    await page.getByRole('heading', { name: 'Tasks', exact: true }).waitFor();
    await page.getByTestId('search-input').fill('');  // a search left in the top bar would filter the list
    await page.getByRole('button', { name: '+ New Task' }).click();
    const editor = page.getByRole('dialog', { name: 'New task' });
    // The form fits its dialog: nothing scrolls sideways.
    const sideways = await editor.evaluate((el) => el.scrollWidth - el.clientWidth);
    if (sideways > 0) fail(`the New task form is ${sideways}px wider than its dialog`);
    await editor.getByLabel('Title', { exact: true }).fill('Send the Q3 report');
    await editor.getByRole('button', { name: 'Create task' }).click();
    await page.getByText('Task created.').waitFor();
    const row = page.getByTestId('task-row').filter({ hasText: 'Send the Q3 report' });
    await row.click();
    const panel = page.getByRole('dialog', { name: 'Task details' });
    await panel.getByTestId('task-panel-title').getByText('Send the Q3 report').waitFor();

    const granted = await page.evaluate(async () => {
      const r = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          cmd: 'update_agent_scope',
          args: { agentId: 'e2e-planner', profileScope: false, communicationScope: true, fullRwScope: false },
        }),
      });
      return r.json();
    });
    if (!granted.ok) fail(`the agent was not granted a tier: ${JSON.stringify(granted)}`);
    const callTool = await connectAgent('e2e-planner');

    const listed = await callTool('search_tasks', { query: 'Q3 report' });
    const task = listed.reply.result?.structuredContent?.tasks?.[0];
    if (!task) fail(`the agent did not find the task: ${listed.text}`);
    const claimed = await callTool('claim_task', { task_id: task.id, expected_version: 0 });
    if (claimed.reply.result?.structuredContent?.claimed !== true) fail(`the claim failed: ${claimed.text}`);
    const again = await callTool('claim_task', { task_id: task.id });
    if (again.reply.result?.structuredContent?.reason !== 'already_claimed') fail(`a second claim: ${again.text}`);

    // The open panel follows the agent's claim without a reload.
    await panel.getByTestId('task-claimed-by').getByText('e2e-planner').waitFor();
    await panel.getByRole('button', { name: 'Completed' }).click();
    await page.getByText('Task marked Completed.').waitFor();
    await row.getByText('Completed').waitFor();
    await page.screenshot({ path: path.join(shots, 'tasks.png') });
    await panel.getByRole('button', { name: 'Close' }).click();
  });

  await step('an agent saves a posting and links a letter; the Applications page shows it and changes its status', async () => {
    const callTool = await connectAgent('job-scout');
    await callTool('get_job_postings', {});
    await page.getByRole('link', { name: /Agents/ }).click();
    await page.getByRole('tab', { name: 'Access' }).click();
    const row = page.getByTestId('agent-row-job-scout');
    await row.getByRole('checkbox', { name: 'Communication for job-scout' }).check();
    await row.getByText('Pending approval').waitFor({ state: 'detached' });

    const saved = await callTool('save_job_posting', {
      company: 'Acme',
      title: 'Platform Engineer',
      url: 'https://jobs.example/acme/1',
      text: 'Build the platform.',
    });
    const postingId = saved.reply.result?.structuredContent?.posting?.id;
    if (!postingId) fail(`save_job_posting failed: ${saved.text}`);
    mkdirSync(path.join(vault, 'letters'), { recursive: true });
    writeFileSync(
      path.join(vault, 'letters', 'acme-letter.md'),
      'Dear Acme,\n\nI led the platform team at Initech. <!-- facts: fact-00e2e0@v1 -->\n',
    );
    const linked = await callTool('link_document_to_posting', {
      posting_id: postingId,
      filename: 'letters/acme-letter.md',
      document_type: 'cover_letter',
    });
    if (linked.reply.result?.structuredContent?.facts_cited !== 1) fail(`link_document_to_posting: ${linked.text}`);

    await page.getByRole('link', { name: /Applications/ }).click();
    await page.getByRole('heading', { name: 'Applications' }).waitFor();
    const card = page.getByTestId('posting-card').filter({ hasText: 'Acme — Platform Engineer' });
    await card.getByText('saved by job-scout').waitFor();
    await card.getByText('acme-letter.md').waitFor();
    await card.getByText('cover_letter · cites 1 fact').waitFor();
    await card.getByRole('button', { name: 'Check against facts' }).click();
    await card.getByText(/error\(s\), \d+ warning\(s\) against your facts:/).waitFor();
    await card.getByText(/missing fact \(line 3\)/).waitFor();

    await card.getByRole('combobox', { name: 'Status' }).selectOption('applied');
    await page.getByText('Status updated.').waitFor();
    await card.locator('.badge', { hasText: 'applied' }).waitFor();
    await card.getByText(/applied \d/).waitFor();
    await page.getByRole('button', { name: /^applied \(1\)$/ }).waitFor();
    await card.getByRole('button', { name: 'View text' }).click();
    await card.getByText('Build the platform.').waitFor();
    await card.getByRole('button', { name: 'Hide text' }).click();
    await card.getByRole('button', { name: 'Edit' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit posting' });
    if ((await edit.getByLabel('Posting text').inputValue()) !== 'Build the platform.') fail('the editor lost the text');
    await edit.getByLabel('Notes').fill('Referred by Ana ');
    await edit.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Posting updated.').waitFor();
    await card.getByText('Referred by Ana').waitFor();
    await card.locator('.badge', { hasText: 'applied' }).waitFor();
    await page.screenshot({ path: path.join(shots, 'applications.png') });

    // The user adds a posting of their own, then deletes it with two clicks.
    await page.getByRole('button', { name: '+ Add posting' }).click();
    const editor = page.getByRole('dialog', { name: 'Add job posting' });
    const save = editor.getByRole('button', { name: 'Save' });
    await editor.getByLabel('Company').fill('  Initech ');
    if (await save.isEnabled()) fail('Save was enabled without a role title');
    await editor.getByLabel('Role title').fill('Ops Lead');
    await editor.getByLabel('Link (optional)').fill('ftp://initech.example');
    await save.click();
    await page.getByText("Couldn’t save the posting: Query execution failed: 'url' must start with http:// or https://").waitFor();
    await editor.getByLabel('Link (optional)').fill('');
    await save.click();
    await page.getByText('Posting saved.').waitFor();
    await editor.waitFor({ state: 'detached' });
    const own = page.getByTestId('posting-card').filter({ hasText: 'Initech — Ops Lead' });
    if (await own.getByText('saved by').count()) fail('a posting the user added names its creator');
    await own.getByRole('button', { name: 'Delete' }).click();
    await own.getByRole('button', { name: 'Really delete?' }).click();
    await page.getByText('Posting deleted.').waitFor();
    await own.waitFor({ state: 'detached' });
  });

  await step('a document an agent writes over the connector appears on the Files page', async () => {
    const callTool = await connectAgent('doc-writer');
    await callTool('list_ingested_files', {});
    await page.getByRole('link', { name: /Agents/ }).click();
    await page.getByRole('tab', { name: 'Access' }).click();
    const row = page.getByTestId('agent-row-doc-writer');
    await row.getByRole('checkbox', { name: 'Full Read/Write for doc-writer' }).check();
    await row.getByText('Pending approval').waitFor({ state: 'detached' });
    const written = await callTool('create_document', {
      filename: 'agent-notes/okapi-plan.md',
      content: '# Okapi plan\n\nThe okapi survey starts in March.\n',
    });
    if (!written.reply.result?.structuredContent?.chunks_indexed) fail(`create_document failed: ${written.text}`);
    await page.getByRole('link', { name: /Files/ }).click();
    const deadline = Date.now() + 30_000;
    while (!(await page.getByText('okapi-plan.md').count())) {
      if (Date.now() > deadline) fail('the agent\'s document never appeared on the Files page');
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.waitForTimeout(500);
    }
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

  await step('after the first watched folder is removed, an agent writes into the remaining one', async () => {
    const second = path.join(root, 'second-folder');
    mkdirSync(second, { recursive: true });
    const added = await page.evaluate(async (folder) => {
      const r = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd: 'add_watch_root', args: { path: folder } }),
      });
      return r.json();
    }, second);
    if (!added.ok) fail(`add_watch_root: ${JSON.stringify(added)}`);
    await page.getByRole('link', { name: /Settings/ }).click();
    await page.getByRole('button', { name: 'Change File Paths' }).click();
    const roots = page.getByTestId('watch-roots');
    await roots.getByText(second).first().waitFor();
    await roots.locator('li').filter({ hasText: vault }).filter({ hasNotText: second }).getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog', { name: 'Remove watched directory?' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByText(`Stopped watching "${path.basename(vault)}".`).waitFor();
    await page.getByRole('dialog', { name: 'Change file paths' }).getByTitle('Close').click();

    // No restart: the agent's next document and task land in the folder still watched.
    const callTool = await connectAgent('doc-writer');
    const letter = await callTool('create_document', { filename: 'letters/after-move.md', content: 'Dear Acme,\n\nStill keen.\n' });
    if (!letter.reply.result?.structuredContent?.chunks_indexed) fail(`create_document: ${letter.text}`);
    const task = await callTool('create_task', { title: 'Follow up with Acme' });
    if (task.reply.result?.isError) fail(`create_task: ${task.text}`);
    if (!existsSync(path.join(second, 'letters', 'after-move.md'))) fail('the document was not written in the remaining folder');
    if (existsSync(path.join(vault, 'letters', 'after-move.md'))) fail('the document was written in the removed folder');
    const tasks = path.join(second, 'tasks');
    if (!existsSync(tasks) || !readdirSync(tasks).some((f) => f.startsWith('follow_up_with_acme')))
      fail('the task note was not written in the remaining folder');

    // The Applications page opens the letter linked to a posting.
    const saved = await callTool('save_job_posting', { company: 'Acme', title: 'Platform Engineer', text: 'Build it.' });
    const postingId = saved.reply.result?.structuredContent?.posting?.id;
    if (!postingId) fail(`save_job_posting: ${saved.text}`);
    const linked = await callTool('link_document_to_posting', {
      posting_id: postingId,
      filename: 'letters/after-move.md',
      document_type: 'follow_up',
    });
    if (linked.reply.result?.isError) fail(`link_document_to_posting: ${linked.text}`);
    await page.getByRole('link', { name: /Applications/ }).click();
    await page.getByRole('button', { name: 'after-move.md' }).click();
    const deadline = Date.now() + 10_000;
    while (!(existsSync(opened) && readFileSync(opened, 'utf8').includes(path.join(second, 'letters', 'after-move.md')))) {
      if (Date.now() > deadline) fail('the letter was not opened from the Applications page');
      await page.waitForTimeout(200);
    }
    await page.screenshot({ path: path.join(shots, 'after-folder-removed.png') });
  });

  await step('the Settings page moves the connector to another port', async () => {
    await page.getByRole('link', { name: /Settings/ }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    // The card says what saving does: a running connector moves at once.
    await page.getByText('A running connector moves to the new port at once').waitFor();
    await page.getByTestId('settings-port').fill('1023');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Port must be a number between 1024 and 65535.').waitFor();
    await page.getByTestId('settings-port').fill('3017');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Connector restarted on port 3017. Point your AI tools at the new port.').waitFor();
    // The page that stays open reaches the connector on its new port: its policy lets it probe there.
    await expectPageReachesConnector(3017);
    // Escape closes a dialog: the Change File Paths modal opens and goes.
    await page.getByRole('button', { name: 'Change File Paths' }).click();
    await page.getByRole('dialog', { name: 'Change file paths' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Change file paths' }).waitFor({ state: 'detached' });
    const health = await fetch('http://127.0.0.1:3017/health').catch(() => null);
    if (!health?.ok) fail('the connector does not answer on the new port');
    await page.screenshot({ path: path.join(shots, 'settings.png') });
  });

  await step('the new port survives a restart of the program', async () => {
    await stopProgram();
    output = '';
    const url = await launch();
    await page.goto(url);
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    const deadline = Date.now() + 30_000;
    while (!(await fetch('http://127.0.0.1:3017/health').catch(() => null))?.ok) {
      if (Date.now() > deadline) fail('after a restart the connector does not answer on the saved port');
      await page.waitForTimeout(300);
    }
    await expectPageReachesConnector(3017);
    await page.getByRole('link', { name: /Settings/ }).click();
    if ((await page.getByTestId('settings-port').inputValue()) !== '3017') fail('Settings lost the saved port');
  });
} catch (e) {
  exitCode = 1;
  console.error(`\nFAILED: ${e.message}`);
  await failureShot();
  console.error(`program output:\n${output.slice(-4000)}`);
} finally {
  await browser?.close().catch(() => undefined);
  await stopProgram().catch(() => undefined);
  remove();
}
process.exit(exitCode);
