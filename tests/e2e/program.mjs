// The real program for the browser tests: started in desktop mode without a
// display, in a throw-away home of its own, its output kept for failures.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// A fresh folder tree (home, keys, base folder) and the environment that
// points the program at it.
export function testEnvironment() {
  const root = mkdtempSync(path.join(tmpdir(), 'velmorant-e2e-'));
  const home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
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
  return { root, home, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

export const ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_\-]+/;

// Starts `binary`; `launchUrl` resolves with the address it prints.
export function startProgram(binary, env) {
  const program = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let stdout = '';
  program.stdout.on('data', (d) => {
    output += d;
    stdout += d;
  });
  program.stderr.on('data', (d) => (output += d));
  const launchUrl = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI address printed:\n${output}`)), 30_000);
    const check = () => {
      const m = output.match(ADDRESS);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    };
    program.stdout.on('data', check);
    program.on('exit', (code) => reject(new Error(`program ended (${code}):\n${output}`)));
  });
  const exited = new Promise((resolve) => program.once('exit', (code, signal) => resolve(signal ?? code)));
  const stop = async () => {
    program.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
    if (program.exitCode === null) program.kill('SIGKILL');
  };
  // Sends `signal` and answers once the program has ended.
  const kill = (signal) => {
    program.kill(signal);
    return exited;
  };
  return { launchUrl, stop, kill, exited, output: () => output, stdout: () => stdout };
}

export function fail(message) {
  throw new Error(message);
}

export async function step(name, fn) {
  process.stdout.write(`- ${name} ... `);
  await fn();
  process.stdout.write('ok\n');
}

// Calls a command from inside the page, as its own code does.
export function invokeInPage(page, cmd, args = {}) {
  return page.evaluate(
    async ([c, a]) => {
      const response = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd: c, args: a }),
      });
      return response.json();
    },
    [cmd, args],
  );
}

// Keeps the page's console; the answer saves a screenshot and prints it.
export function watchPage(page, shots) {
  const lines = [];
  page.on('console', (m) => lines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => lines.push(`pageerror: ${e}`));
  return async () => {
    await page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => undefined);
    console.error(`page console:\n${lines.join('\n')}`);
  };
}

// One browser test from start to end: a fresh environment, the program, a
// headless chromium page on its address, then `body`; on failure a
// screenshot, the page console and the program's last output; everything
// removed afterwards, and the process ends with the outcome.
export async function runInBrowser(binary, shots, body) {
  mkdirSync(shots, { recursive: true });
  const { root, env, remove } = testEnvironment();
  let program;
  let browser;
  let failureShot = async () => undefined;
  let exitCode = 0;
  try {
    const { launchChromium } = await import('./chromium.mjs');
    const before = await body.before?.(root);
    program = startProgram(binary, env);
    const launchUrl = await program.launchUrl;
    browser = await launchChromium(path.join(root, 'chromium'), { viewport: { width: 1280, height: 860 } });
    const page = browser.pages()[0] ?? (await browser.newPage());
    page.setDefaultTimeout(body.timeout ?? 45_000);
    failureShot = watchPage(page, shots);
    await page.goto(launchUrl);
    await body.run({ page, launchUrl, program, root, ...before });
  } catch (e) {
    exitCode = 1;
    console.error(`\nFAILED: ${e.message}`);
    await failureShot();
    console.error(`program output:\n${program?.output().slice(-4000) ?? ''}`);
  } finally {
    await browser?.close().catch(() => undefined);
    await program?.stop();
    remove();
  }
  process.exit(exitCode);
}

// clear_database from the page: the program asks its question through the
// event stream, the page shows it, and `answer` ("Yes" or "No") is clicked.
export function clearDatabaseAnswering(page, answer) {
  return Promise.all([
    invokeInPage(page, 'clear_database'),
    page.getByRole('dialog', { name: 'Clear Database' }).getByRole('button', { name: answer }).click(),
  ]).then(([reply]) => reply);
}

// An agent session on the connector under `name`; answers its tool caller.
export async function connectAgent(name) {
  let rpcId = 0;
  let session = null;
  const rpc = async (method, params) => {
    const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    if (session) headers['mcp-session-id'] = session;
    const response = await fetch('http://127.0.0.1:3001/mcp', {
      method: 'POST',
      headers,
      body: JSON.stringify({ jsonrpc: '2.0', id: ++rpcId, method, params }),
    });
    session ??= response.headers.get('mcp-session-id');
    return response.json();
  };
  await rpc('initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name } });
  if (!session) fail('the connector gave no session');
  return async (tool, args) => {
    const reply = await rpc('tools/call', { name: tool, arguments: args });
    return { reply, text: JSON.stringify(reply) };
  };
}
