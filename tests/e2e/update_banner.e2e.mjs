// The update check as a person sees it: the real program in desktop mode
// without a display reads a signed notice from a local HTTPS feed (its own
// certificate authority made with openssl, its key and signature made with
// minisign), and the page shows the security-update banner and the sidebar's
// update button; the banner's button opens the notice's Linux download.
//
//   node tests/e2e/update_banner.e2e.mjs <path to velmorant-rozor>
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchChromium } from './chromium.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const root = mkdtempSync(path.join(tmpdir(), 'velmorant-update-e2e-'));
const at = (...parts) => path.join(root, ...parts);
for (const dir of ['home', 'db', 'vault', 'feed', 'bin']) mkdirSync(at(dir));
const run = (cmd, args) => execFileSync(cmd, args, { cwd: at('feed'), stdio: 'ignore' });

// The feed's certificate authority and its server certificate for 127.0.0.1.
run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
  '-subj', '/CN=feed-test-ca', '-keyout', 'ca.key', '-out', 'ca.pem']);
run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
  '-keyout', 'server.key', '-out', 'server.csr']);
writeFileSync(at('feed', 'server.ext'), 'subjectAltName=IP:127.0.0.1\n');
run('openssl', ['x509', '-req', '-days', '2', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
  '-CAcreateserial', '-extfile', 'server.ext', '-out', 'server.pem']);

// The signed notice: a critical update with a Linux download on an allowed host.
const download = 'https://velmorant.example/velmorant-drive/rozor-1.9.0.tar.gz';
const notice = JSON.stringify({
  version: 'v1.9.0',
  seq: 2,
  notes: 'Closes a connector flaw.',
  downloads: { windows: 'https://velmorant.example/setup.exe', linux: download },
  severity: 'critical',
  message: 'Update today: a connector flaw is fixed.',
});
writeFileSync(at('feed', 'latest.json'), notice);
run('minisign', ['-G', '-W', '-p', 'feed.pub', '-s', 'feed.key']);
run('minisign', ['-S', '-s', 'feed.key', '-m', 'latest.json', '-x', 'latest.json.minisig', '-t', 'e2e notice']);
writeFileSync(at('feed', 'trusted-keys'), `# e2e feed key\r\n${readFileSync(at('feed', 'feed.pub')).toString('base64')}\r\n`);
const signature = readFileSync(at('feed', 'latest.json.minisig')).toString('base64');

const fetched = [];
const feed = createServer(
  { cert: readFileSync(at('feed', 'server.pem')), key: readFileSync(at('feed', 'server.key')) },
  (req, res) => {
    fetched.push(req.url);
    const body = { '/latest.json': notice, '/latest.json.sig': signature }[req.url];
    res.writeHead(body === undefined ? 404 : 200, { 'Content-Type': 'application/json' });
    res.end(body ?? 'not found');
  },
);
await new Promise((r) => feed.listen(0, '127.0.0.1', r));

// Stands in for xdg-open: records what the program asked to open.
const opened = at('opened.txt');
writeFileSync(at('bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

const env = {
  PATH: `${at('bin')}:${process.env.PATH}`,
  HOME: at('home'),
  VELMORANT_CONFIG_DIR: at('config'),
  XDG_RUNTIME_DIR: root,
  TMPDIR: root,
  VELMORANT_DB_KEY_FILE: at('keys', 'db.key'),
  VELMORANT_PAIRING_CODE_FILE: at('keys', 'pairing.code'),
  VELMORANT_MODEL_DOWNLOAD: '0',
  VELMORANT_UPDATE_FEED_URL: `https://127.0.0.1:${feed.address().port}/latest.json`,
  VELMORANT_UPDATE_TRUSTED_KEYS_FILE: at('feed', 'trusted-keys'),
  VELMORANT_UPDATE_CA_FILE: at('feed', 'ca.pem'),
};
const program = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
let output = '';
program.stdout.on('data', (d) => (output += d));
program.stderr.on('data', (d) => (output += d));

let context;
try {
  let launchUrl;
  for (let i = 0; i < 300 && !launchUrl; i += 1) {
    launchUrl = output.match(/open the UI in a browser at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z_-]+)/)?.[1];
    if (!launchUrl) await new Promise((r) => setTimeout(r, 100));
  }
  if (!launchUrl) throw new Error('the program printed no UI address');
  context = await launchChromium(at('chromium'), { viewport: { width: 1280, height: 860 } });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(45_000);
  await page.goto(launchUrl);
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByTestId('setup-db').fill(at('db'));
  await page.getByTestId('setup-files').fill(at('vault'));
  await page.getByRole('button', { name: 'Save & Initialize Engine' }).click();
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor();

  await page.getByText('A critical security update is available: v1.9.0. Update today: a connector flaw is fixed.').waitFor();
  await page.getByRole('button', { name: 'Update to v1.9.0 available' }).waitFor();
  console.log('ok: the banner and the sidebar show v1.9.0 from the signed notice');
  if (!fetched.includes('/latest.json') || !fetched.includes('/latest.json.sig'))
    throw new Error(`the feed was not asked for the notice and its signature: ${fetched.join(', ')}`);

  await page.getByRole('button', { name: 'Download v1.9.0' }).click();
  const deadline = Date.now() + 10_000;
  let lines = [];
  while (Date.now() < deadline && !lines.includes(download)) {
    await new Promise((r) => setTimeout(r, 100));
    try {
      lines = readFileSync(opened, 'utf8').split('\n');
    } catch {
      lines = [];
    }
  }
  if (!lines.includes(download)) throw new Error(`the Linux download was not opened: ${lines.join(', ')}`);
  console.log('ok: the banner button opens the Linux download');
} catch (e) {
  console.error(`FAIL: ${e.message}\n--- program output ---\n${output}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  program.kill('SIGTERM');
  await new Promise((r) => (program.exitCode !== null ? r() : program.on('exit', r)));
  feed.close();
  rmSync(root, { recursive: true, force: true });
}
