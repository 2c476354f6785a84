// The real program for the browser tests: started in desktop mode without a
// display, in a throw-away home of its own, its output kept for failures.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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

// Starts `binary`, behind the command words of `prefix` when given (to run it
// in another network namespace); `launchUrl` resolves with the address it
// prints.
export function startProgram(binary, env, prefix = []) {
  const [command, ...words] = [...prefix, binary];
  const program = spawn(command, words, { env, stdio: ['ignore', 'pipe', 'pipe'] });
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
  return { launchUrl, stop, kill, exited, output: () => output, stdout: () => stdout, child: program };
}

export function fail(message) {
  throw new Error(message);
}

// Polls `check` every `every` ms until it answers something true, which it
// gives back; fails naming `what` after `ms`.
export async function waitFor(what, check, ms = 20_000, every = 200) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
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

// One browser test from start to end: a fresh environment (`body.before`
// may change it), the program, a headless chromium page on its address, then
// `body`; on failure a screenshot, the page console and the program's last
// output; everything removed afterwards, and the process ends with the outcome.
export async function runInBrowser(binary, shots, body) {
  mkdirSync(shots, { recursive: true });
  const { root, env, remove } = testEnvironment();
  let program;
  let browser;
  let failureShot = async () => undefined;
  let exitCode = 0;
  try {
    const { launchChromium } = await import('./chromium.mjs');
    const before = await body.before?.(root, env);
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

// An agent session on the connector under `name` (on `port`, 3001 unless the
// instance was given its own); answers its tool caller.
export async function connectAgent(name, port = 3001) {
  let rpcId = 0;
  let session = null;
  const rpc = async (method, params) => {
    const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    if (session) headers['mcp-session-id'] = session;
    const response = await fetch(`http://127.0.0.1:${port}/mcp`, {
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

// The sync status report as an agent reads it (get_sync_status) from
// `instance`, which runs the connector: the agent "sync-watcher" is given
// the communication scope first. Answers the tool's reply and its text.
export async function agentSyncStatus(instance) {
  await instance.call('update_agent_scope', {
    agentId: 'sync-watcher',
    profileScope: false,
    communicationScope: true,
    fullRwScope: false,
  });
  const callTool = await connectAgent('sync-watcher', instance.mcpPort);
  return callTool('get_sync_status', {});
}

// ---- Several programs side by side ----
//
// As root, where `ip netns` works, every instance runs in a network namespace
// of its own: loopback up, and one end of a veth pair whose other end sits on
// a bridge in a hub namespace, with the address 10.231.0.<n>/24, the one the
// program advertises for device sync. The UI server and the connector listen
// on 127.0.0.1 inside the instance's namespace; each is carried to this one
// by a forwarder inside (a Unix socket to the port) and a listener here on the
// same port number, so the Host and Origin the program checks still hold.
// Every instance holds its own file watcher. Without root the instances share
// this namespace on separate ports, and only the first to start its watcher
// holds it (the others scan once).

const SUBNET = '10.231.0';
const NS_PREFIX = 'vrz-e2e-';
const FORWARDER = fileURLToPath(new URL('./forwarder.mjs', import.meta.url));
const IP = ['/usr/sbin/ip', '/sbin/ip', '/usr/bin/ip', '/bin/ip'].find((p) => existsSync(p));
// Kills the program when this process dies, even by SIGKILL.
const SETPRIV = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => existsSync(p));

function ip(...words) {
  const r = spawnSync(IP, words, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${words.join(' ')}: ${(r.stderr || r.error?.message || '').trim()}`);
}

// What is undone when this process ends, however it ends.
const live = { children: new Set(), namespaces: [], roots: new Set() };
let cleanUpInstalled = false;

function cleanUp() {
  for (const child of live.children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  live.children.clear();
  for (const ns of live.namespaces.splice(0).reverse()) spawnSync(IP, ['netns', 'delete', ns]);
  for (const root of live.roots) {
    try {
      rmSync(root, { recursive: true, force: true });
    } catch {
      // a program killed a moment ago may still be writing; the folder is temporary
    }
  }
  live.roots.clear();
}

function installCleanUp() {
  if (cleanUpInstalled) return;
  cleanUpInstalled = true;
  process.on('exit', cleanUp);
  for (const [signal, number] of [['SIGHUP', 1], ['SIGINT', 2], ['SIGTERM', 15]]) {
    process.on(signal, () => {
      console.error(`\n${signal}: stopping the instances`);
      process.exit(128 + number);
    });
  }
}

// Ends the test as failed after `seconds`, before the test runner's own
// timeout kills it outright, so that what it set up is still removed.
export function failAfter(seconds) {
  setTimeout(() => {
    console.error(`\nFAILED: no result within ${seconds} s`);
    process.exit(1);
  }, seconds * 1000).unref();
}

// Namespaces left by a run that was killed outright (its process is gone).
function removeStaleNamespaces() {
  let names = [];
  try {
    names = readdirSync('/run/netns');
  } catch {
    return;
  }
  for (const name of names) {
    const owner = name.startsWith(NS_PREFIX) ? Number.parseInt(name.slice(NS_PREFIX.length), 10) : NaN;
    if (!Number.isInteger(owner)) continue;
    try {
      process.kill(owner, 0);
    } catch (e) {
      if (e.code === 'ESRCH') spawnSync(IP, ['netns', 'delete', name]);
    }
  }
}

// The hub namespace with the bridge, made on first use; null where the
// instances cannot be isolated.
let hub;
function isolationHub() {
  if (hub !== undefined) return hub;
  hub = null;
  if (process.getuid?.() !== 0 || !IP) return hub;
  removeStaleNamespaces();
  const name = `${NS_PREFIX}${process.pid}-hub`;
  try {
    ip('netns', 'add', name);
    live.namespaces.push(name);
    ip('-n', name, 'link', 'add', 'br0', 'type', 'bridge');
    ip('-n', name, 'link', 'set', 'br0', 'up');
    hub = { name, next: 2 };
  } catch (e) {
    console.error(`no network namespaces here, the instances share ports on loopback: ${e.message}`);
    cleanUp();
  }
  return hub;
}

// Whether launchInstance puts every instance in a namespace of its own here.
export function canIsolate() {
  return isolationHub() !== null;
}

// A namespace for one instance, wired to the hub.
function addNamespace() {
  const n = hub.next++;
  if (n > 254) throw new Error('too many instances for one hub');
  const name = `${NS_PREFIX}${process.pid}-${n}`;
  ip('netns', 'add', name);
  live.namespaces.push(name);
  ip('-n', name, 'link', 'set', 'lo', 'up');
  ip('-n', hub.name, 'link', 'add', `p${n}`, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', name);
  ip('-n', hub.name, 'link', 'set', `p${n}`, 'master', 'br0', 'up');
  ip('-n', name, 'addr', 'add', `${SUBNET}.${n}/24`, 'dev', 'eth0');
  ip('-n', name, 'link', 'set', 'eth0', 'up');
  const remove = () => {
    const at = live.namespaces.indexOf(name);
    if (at >= 0) live.namespaces.splice(at, 1);
    spawnSync(IP, ['netns', 'delete', name]);
  };
  return { name, address: `${SUBNET}.${n}`, remove };
}

function pipeBoth(a, b) {
  a.pipe(b).pipe(a);
  a.on('error', () => b.destroy());
  b.on('error', () => a.destroy());
}

// Carries 127.0.0.1:`port` here to 127.0.0.1:`port` in namespace `ns`
// through the Unix socket `socketPath`; answers the function that takes the
// carrying down. Fails with EADDRINUSE when the port is taken here.
async function bridgePort(ns, socketPath, port) {
  const forwarder = spawn(IP, ['netns', 'exec', ns, process.execPath, FORWARDER, socketPath, String(port)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  live.children.add(forwarder);
  let server;
  const close = () => {
    server?.close();
    forwarder.stdin.destroy();
    forwarder.kill('SIGKILL');
    live.children.delete(forwarder);
  };
  try {
    await new Promise((resolve, reject) => {
      forwarder.stdout.once('data', resolve);
      forwarder.once('exit', (code) => reject(new Error(`the forwarder in ${ns} ended (${code})`)));
    });
    server = createServer((client) => pipeBoth(client, createConnection(socketPath)));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', resolve);
    });
  } catch (e) {
    close();
    throw e;
  }
  return close;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function launchOnce(binary, name, { files = {}, env: extra = {}, connector = false, database = 'data/memory.db' }) {
  installCleanUp();
  const environment = testEnvironment();
  const { root, env } = environment;
  live.roots.add(root);
  env.VELMORANT_DEVICE_KEY_FILE = path.join(root, 'keys/device.key');
  env.VELMORANT_SYNC_PORT = String(await freePort());
  Object.assign(env, extra);
  const closers = [];
  let ns = null;
  let program;
  let session = null; // the running program's UI address, command caller and UI carrier
  const ended = () => {
    live.children.delete(program.child);
    session?.closeUi();
    session = null;
  };
  const close = async () => {
    await program?.stop();
    if (program) ended();
    for (const closeOne of closers.splice(0).reverse()) closeOne();
    ns?.remove();
    environment.remove();
    live.roots.delete(root);
  };
  const vault = path.join(root, 'vault');
  let mcpPort = null;
  // Starts the program on this instance's state and brings up its services.
  const begin = async () => {
    const prefix = ns ? [IP, 'netns', 'exec', ns.name, ...(SETPRIV ? [SETPRIV, '--pdeathsig', 'KILL', '--'] : [])] : [];
    program = startProgram(binary, env, prefix);
    live.children.add(program.child);
    const launchUrl = await program.launchUrl;
    const origin = new URL(launchUrl).origin;
    session = { launchUrl, closeUi: () => undefined };
    if (ns) session.closeUi = await bridgePort(ns.name, path.join(root, 'ui.sock'), Number(new URL(launchUrl).port));
    const admitted = await fetch(launchUrl, { redirect: 'manual' });
    const cookie = admitted.headers.get('set-cookie')?.split(';')[0];
    if (!cookie) fail(`${name}: the UI server set no session cookie`);
    const call = async (cmd, args = {}) => {
      const response = await fetch(`${origin}/ipc/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Cookie: cookie, Origin: origin },
        body: JSON.stringify({ cmd, args }),
      });
      const reply = await response.json();
      if (!reply.ok) throw new Error(`${name}: ${cmd}: ${reply.error}`);
      return reply.value;
    };
    session.call = call;
    await call('init_database', { dbPath: path.join(root, database) });
    if (connector) {
      const first = mcpPort === null;
      mcpPort ??= await freePort();
      await call('set_mcp_port', { port: mcpPort, persist: false });
      await call('start_mcp_server', { persist: false });
      if (ns && first) closers.push(await bridgePort(ns.name, path.join(root, 'mcp.sock'), mcpPort));
      const health = `http://127.0.0.1:${mcpPort}/health`;
      const healthy = () => fetch(health).then((r) => r.status === 200, () => false);
      await waitFor(`${name}: the connector to answer at ${health}`, healthy, 10_000);
    }
    await call('start_file_watcher', { watchPath: vault, persist: true });
  };
  try {
    if (isolationHub()) ns = addNamespace();
    mkdirSync(vault, { recursive: true });
    for (const [file, content] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(vault, file)), { recursive: true });
      writeFileSync(path.join(vault, file), content);
    }
    await begin();
    return {
      name,
      root,
      vault,
      database: path.join(root, database),
      env,
      get launchUrl() {
        return session?.launchUrl;
      },
      call: (cmd, args) => (session ? session.call(cmd, args) : Promise.reject(new Error(`${name}: not running`))),
      get program() {
        return program;
      },
      get mcpPort() {
        return mcpPort;
      },
      address: ns?.address ?? null,
      isolated: !!ns,
      close,
      // End the program, SIGTERM (then SIGKILL) or SIGKILL at once; its
      // state stays for restart.
      async stop() {
        if (!session) return;
        await program.stop();
        await program.exited;
        ended();
      },
      async kill() {
        if (!session) return;
        await program.kill('SIGKILL');
        ended();
      },
      // Starts the program again on the same folders, database, keys,
      // namespace and sync port, stopping it first when it still runs.
      async restart() {
        await this.stop();
        await begin();
      },
    };
  } catch (e) {
    await close();
    throw e;
  }
}

// Runs another program (`command` with `args`) beside the instances: in a
// namespace of its own on the hub where they have theirs. Answers its child
// process, its output so far and `close`, which ends it and removes its
// namespace; both are also undone when this process ends.
export function launchPeer(command, args) {
  installCleanUp();
  const ns = isolationHub() ? addNamespace() : null;
  const prefix = ns ? [IP, 'netns', 'exec', ns.name, ...(SETPRIV ? [SETPRIV, '--pdeathsig', 'KILL', '--'] : [])] : [];
  const [first, ...words] = [...prefix, command, ...args];
  const child = spawn(first, words, { stdio: ['pipe', 'pipe', 'pipe'] });
  live.children.add(child);
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.stdin.on('error', () => undefined);
  const close = () => {
    child.stdin.destroy();
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    live.children.delete(child);
    ns?.remove();
  };
  return { child, output: () => output, close };
}

// Runs `body` with a list that it fills with its instances; on failure
// prints the error and each program's last output. Closes them all and ends
// the process with the outcome.
export async function withInstances(body) {
  const instances = [];
  let exitCode = 0;
  try {
    await body(instances);
  } catch (e) {
    exitCode = 1;
    console.error(`\nFAILED: ${e.message}`);
    for (const i of instances) console.error(`${i.name} output:\n${i.program.output().slice(-4000)}`);
  } finally {
    for (const i of instances) await i.close();
  }
  process.exit(exitCode);
}

// One program among several: its own folders, database, device key and sync
// port; a vault holding `files` (path inside the vault → text or bytes)
// before the first scan; `env` added to its environment; with `connector`,
// the AI tool connector on a port of its own (`mcpPort`, for connectAgent);
// `database` the database file's path under the instance's folder
// (data/memory.db unless given).
// `call` runs a command through the UI server's session and answers its
// value, or throws its error text; `close` stops the program and removes all
// it had. `address` is its own address when `isolated` in a namespace.
// `stop` and `kill` end the program and keep its state; `restart` starts it
// again on that state.
export async function launchInstance(binary, name, options = {}) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await launchOnce(binary, name, options);
    } catch (e) {
      // Two namespaces may pick the same UI port; the second cannot be carried here.
      if (e.code !== 'EADDRINUSE' || attempt === 3) throw e;
    }
  }
}
