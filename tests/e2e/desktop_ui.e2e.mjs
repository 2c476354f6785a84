// End-to-end run of the desktop UI against the real program: first-run setup,
// boot, Dashboard, a file dropped into the vault on the Files page and in File
// Details, global search, the connector popover and its entries in the Agents
// page's activity log, an agent granted a tier on the Access tab that chats with
// the user over the connector and is removed, and a failed file's notification.
// Drives Debian's chromium through playwright-core.
//
//   node tests/e2e/desktop_ui.e2e.mjs <path to velmorant-rozor> [<screenshot folder>]
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const shots = path.resolve(process.argv[3] ?? 'build/e2e-screenshots');
mkdirSync(shots, { recursive: true });

const root = mkdtempSync(path.join(tmpdir(), 'velmorant-e2e-'));
const home = path.join(root, 'home');
const dbFolder = path.join(root, 'db');
const vault = path.join(root, 'vault');
for (const dir of [home, dbFolder, vault]) mkdirSync(dir, { recursive: true });

const env = {
  PATH: process.env.PATH,
  HOME: home,
  VELMORANT_CONFIG_DIR: path.join(root, 'config'),
  XDG_DATA_HOME: path.join(home, '.local/share'),
  XDG_CONFIG_HOME: path.join(home, '.config'),
  XDG_RUNTIME_DIR: root,
  TMPDIR: root,
  VELMORANT_DB_KEY_FILE: path.join(root, 'keys/db.key'),
  VELMORANT_PAIRING_CODE_FILE: path.join(root, 'keys/pairing.code'),
  VELMORANT_MODEL_DOWNLOAD: '0',
};

function fail(message) {
  throw new Error(message);
}

async function step(name, fn) {
  process.stdout.write(`- ${name} ... `);
  await fn();
  process.stdout.write('ok\n');
}

const program = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let output = '';
program.stdout.on('data', (d) => (output += d));
program.stderr.on('data', (d) => (output += d));

let browser;
let failureShot = async () => undefined;
let exitCode = 0;
try {
  const launchUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI address printed:\n${output}`)), 30_000);
    const check = () => {
      const m = output.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_\-]+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    };
    program.stdout.on('data', check);
    program.on('exit', (code) => reject(new Error(`program ended (${code}):\n${output}`)));
  });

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
    const mcpUrl = 'http://127.0.0.1:3001/mcp';
    let rpcId = 0;
    let session = null;
    const rpc = async (method, params) => {
      const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
      if (session) headers['mcp-session-id'] = session;
      const response = await fetch(mcpUrl, {
        method: 'POST',
        headers,
        body: JSON.stringify({ jsonrpc: '2.0', id: ++rpcId, method, params }),
      });
      session ??= response.headers.get('mcp-session-id');
      return response.json();
    };
    const callTool = async (name, args) => {
      const reply = await rpc('tools/call', { name, arguments: args });
      return { reply, text: JSON.stringify(reply) };
    };
    await rpc('initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'e2e-agent' } });
    if (!session) fail('the connector gave no session');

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
} catch (e) {
  exitCode = 1;
  console.error(`\nFAILED: ${e.message}`);
  await failureShot();
  console.error(`program output:\n${output.slice(-4000)}`);
} finally {
  await browser?.close().catch(() => undefined);
  program.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 500));
  if (program.exitCode === null) program.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}
process.exit(exitCode);
