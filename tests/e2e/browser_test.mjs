// The UI server's page in headless Chromium, as a person's browser sees it:
// the program runs in desktop mode without a display, prints its address,
// and the page opened there loads and reaches the program through its cookie.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium } from './chromium.mjs';

const binary = process.argv[2];
const TITLE = 'Velmorant Rozor - Personal Memory Engine';
const POLICY =
  "default-src 'self'; connect-src 'self' http://127.0.0.1:* http://localhost:*; script-src 'self'; " +
  "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:;";

const temp = mkdtempSync(join(tmpdir(), 'velmorant-e2e-'));
mkdirSync(join(temp, 'run'), { mode: 0o700 });
const env = {
  PATH: '/usr/bin:/bin',
  HOME: join(temp, 'home'),
  VELMORANT_CONFIG_DIR: join(temp, 'base'),
  XDG_RUNTIME_DIR: join(temp, 'run'),
  TMPDIR: temp,
};
const program = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let output = '';
program.stdout.on('data', (d) => (output += d));
program.stderr.on('data', (d) => (output += d));

let passed = 0;
let context;
function check(condition, what) {
  if (!condition) throw new Error(`${what}\n--- program output ---\n${output}`);
  passed += 1;
  console.log(`ok: ${what}`);
}

async function launchUrl() {
  for (let i = 0; i < 200; i += 1) {
    const match = output.match(/open the UI in a browser at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
    if (match) return match[1];
    if (program.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the program printed no UI address\n${output}`);
}

try {
  const url = await launchUrl();
  const origin = new URL(url).origin;
  context = await launchChromium(join(temp, 'chromium-profile'));
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  const response = await page.goto(url);
  check(page.url() === `${origin}/`, 'the secret is traded for the cookie and leaves the address bar');
  check(response.status() === 200, 'the index page is served');
  check((await response.headerValue('content-security-policy')) === POLICY, 'with the content-security policy');
  check((await page.title()) === TITLE, `the page is titled "${TITLE}"`);
  check((await page.locator('#root').count()) === 1, 'the page holds one root element');
  await page.waitForFunction(() => document.getElementById('root')?.childElementCount > 0, null, { timeout: 15000 });
  check(errors.length === 0, `the page script runs without errors ${errors.join('; ')}`);

  const replies = await page.evaluate(async () => {
    const call = async (cmd) => {
      const r = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args: {} }),
      });
      return r.json();
    };
    return [await call('app_version'), await call('no_such_command')];
  });
  check(replies[0].ok === true && replies[0].value === '1.8.1', 'a command answers through the page session');
  check(
    replies[1].ok === false && replies[1].error === 'command no_such_command not found',
    'an unknown command is answered "command <name> not found"',
  );

  // Anyone else on this computer who knows the port but not the secret.
  const stranger = await fetch(`${origin}/`);
  check(stranger.status === 403, 'a request without the secret is refused');
} catch (e) {
  console.error(`FAIL: ${e.message}`);
  console.log(`${passed} passed, 1 failed`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  program.kill('SIGTERM');
  await new Promise((r) => (program.exitCode !== null ? r() : program.on('exit', r)));
  rmSync(temp, { recursive: true, force: true });
}
if (!process.exitCode) {
  if (program.exitCode !== 0) {
    console.error(`FAIL: program exit code ${program.exitCode}`);
    process.exitCode = 1;
  } else {
    console.log(`${passed} passed, 0 failed`);
  }
}
