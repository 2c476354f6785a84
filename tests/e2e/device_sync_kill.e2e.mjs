// Device sync survives a killed program: two paired instances (each in a
// network namespace of its own where that is possible), the serving one holding a few hundred files (some of several MB). The
// pulling one is killed with SIGKILL while its pull is half done; restarted
// on the same folders, database and keys, its next pass completes, every file
// of the serving side is there with the same bytes, nothing is truncated and
// no temporary file stays in the vault. Then the serving side is killed in
// the middle of a pull: the puller reports the failure, keeps no partial
// file, and completes once the server is back. Last, a conflict copy being
// written when the puller dies is never left half-written.
//
//   node tests/e2e/device_sync_kill.e2e.mjs <path to velmorant-rozor>
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { fail, failAfter, launchInstance, step, waitFor, withInstances } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
failAfter(570);
const TEMP_MARKER = '.velmorant-sync-tmp';

// Waits until `instance` has recorded at least `count` files in its sync
// manifest since it last started (the rescan prints how many it added). The
// rescan hashes a few hundred MB, which a busy machine can stretch to minutes.
async function manifestHolds(instance, count) {
  await waitFor(`${instance.name} to record ${count} files in its sync manifest`, () => {
    // A start's files can land over more than one rescan (the start's own and
    // the watcher's), so the counts add up.
    const added = [...instance.program.output().matchAll(/Sync manifest updated: (\d+) added/g)];
    return added.reduce((sum, m) => sum + Number(m[1]), 0) >= count;
  }, 150_000, 50);
}

// A set of files under `folder` (relative path -> content): many small text
// files and, spread among them by name, a few of several MB.
function makeFiles(folder, count, bigEvery) {
  const files = new Map();
  for (let i = 0; i < count; i++) {
    const big = i % bigEvery === bigEvery - 1;
    const name = `${folder}/${String(i).padStart(4, '0')}${big ? '.bin' : '.txt'}`;
    const content = big
      ? randomBytes((3 + (i % 4)) * 1024 * 1024)
      : Buffer.from(`${name}\n${randomBytes(1024 + (i % 7) * 2048).toString('base64')}\n`);
    files.set(name, content);
  }
  return files;
}

function writeFiles(vault, files) {
  for (const [name, content] of files) {
    mkdirSync(path.dirname(path.join(vault, name)), { recursive: true });
    writeFileSync(path.join(vault, name), content);
  }
}

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Every regular file below `folder`: relative path -> content hash.
function hashTree(folder) {
  const tree = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) tree.set(path.relative(folder, full), sha(readFileSync(full)));
    }
  };
  walk(folder);
  return tree;
}

// The files of `files` present in `vault` now; any of them that is there
// with other content than the original (a truncated or partial file) fails.
function arrivedIntact(vault, files, when) {
  let arrived = 0;
  for (const [name, content] of files) {
    const full = path.join(vault, name);
    if (!existsSync(full)) continue;
    const bytes = readFileSync(full);
    if (bytes.length !== content.length || sha(bytes) !== sha(content))
      fail(`${when}: ${name} holds ${bytes.length} of ${content.length} bytes or other content`);
    arrived++;
  }
  return arrived;
}

function countPresent(vault, files) {
  let n = 0;
  for (const name of files.keys()) if (existsSync(path.join(vault, name))) n++;
  return n;
}

const temporaries = (tree) => [...tree.keys()].filter((p) => p.toLowerCase().includes(TEMP_MARKER));

// Starts a pull by `puller` and kills `victim` with SIGKILL once some but not
// all of `files` have arrived, preferring a moment when a file is being
// written (its temporary sibling is there, or a file is still short).
// Answers the pull's outcome (its answer or its error) when the server was
// killed, how many files had arrived and whether one was being written.
async function killMidPull(puller, victim, peerId, files) {
  const pulling = puller.call('sync_with_paired_device', { deviceId: peerId }).then(
    (answer) => ({ answer }),
    (error) => ({ error: error.message }),
  );
  let finished = false;
  pulling.then(() => (finished = true));
  const total = files.size;
  const folder = path.join(puller.vault, path.dirname(files.keys().next().value));
  let writing = false;
  const arrived = await waitFor(
    'the pull to be part-way through',
    () => {
      if (finished) fail(`the pull ended before it could be interrupted (${countPresent(puller.vault, files)} of ${total} files)`);
      let n = 0;
      let short = false;
      for (const [name, content] of files) {
        const size = statSync(path.join(puller.vault, name), { throwIfNoEntry: false })?.size;
        if (size === undefined) continue;
        n++;
        short ||= size !== content.length;
      }
      if (n < Math.ceil(total * 0.15)) return 0;
      writing = short || readdirSync(folder).some((f) => f.includes(TEMP_MARKER));
      return writing || n >= Math.floor(total * 0.6) ? n : 0;
    },
    120_000,
    5,
  );
  await victim.kill();
  const outcome = victim === puller ? null : await pulling;
  return { arrived, writing, outcome };
}

await withInstances(async (instances) => {
  const first = makeFiles('docs', 320, 20);
  const second = makeFiles('more', 160, 16);
  let server;
  let puller;
  let serverId;
  let pullerId;

  await step('two instances pair; the serving one records its files', async () => {
    // The serving side starts first: on a shared loopback it holds the file watcher.
    server = await launchInstance(binary, 'serving', { files: Object.fromEntries(first) });
    instances.push(server);
    puller = await launchInstance(binary, 'pulling');
    instances.push(puller);
    await manifestHolds(server, first.size);
    for (const i of instances) await i.call('enable_device_sync');
    [serverId, pullerId] = await Promise.all(instances.map(async (i) => (await i.call('get_device_sync_status')).own_device_id));
    const { pairing_code: code } = await server.call('start_device_pairing');
    await puller.call('pair_device', { code, label: null });
  });

  await step('the puller is killed half-way through its pull; what arrived is whole', async () => {
    const { arrived, writing } = await killMidPull(puller, puller, serverId, first);
    // Installs land in one rename: a file present at all is complete.
    const intact = arrivedIntact(puller.vault, first, 'after the kill');
    if (intact >= first.size) fail('every file had arrived before the kill');
    console.log(`(killed with ${arrived} of ${first.size} files in place${writing ? ', one being written' : ''}) `);
  });

  await step('restarted on the same state, the next pass completes with every file intact', async () => {
    await puller.restart();
    if ((await puller.call('resume_device_sync_if_enabled')) !== true) fail('sync did not resume after the restart');
    const answer = await puller.call('sync_with_paired_device', { deviceId: serverId });
    if (answer.failed.length !== 0) fail(`the pass after the restart failed for ${JSON.stringify(answer.failed)}`);
    if (arrivedIntact(puller.vault, first, 'after the next pass') !== first.size) fail('files are missing after the next pass');
    const pulled = hashTree(puller.vault);
    const served = hashTree(server.vault);
    for (const [name, hash] of served) {
      if (pulled.get(name) !== hash) fail(`${name} differs on the pulling side`);
    }
    if (temporaries(pulled).length) fail(`temporary files left in the vault: ${temporaries(pulled)}`);
    // The serving side lost nothing and holds no stray file either.
    if (arrivedIntact(server.vault, first, 'on the serving side') !== first.size) fail('the serving side lost files');
    if (temporaries(served).length) fail(`temporary files on the serving side: ${temporaries(served)}`);
  });

  await step('the pulling side lists exactly what it holds: passes both ways change nothing', async () => {
    // The restart cleared the blob store of writes the kill cut short.
    const leftovers = readdirSync(path.join(puller.root, 'data', 'device-sync-blobs')).filter((f) => f.startsWith('.tmp-'));
    if (leftovers.length) fail(`unfinished blob writes left: ${leftovers}`);
    const again = await puller.call('sync_with_paired_device', { deviceId: serverId });
    if (again.downloaded.length || again.failed.length || again.conflicts.length)
      fail(`a repeated pass still found work: ${JSON.stringify(again)}`);
    // A manifest row of the puller naming content it does not hold would
    // fail or conflict here.
    const back = await server.call('sync_with_paired_device', { deviceId: pullerId });
    if (back.failed.length || back.conflicts.length || back.deleted.length)
      fail(`the serving side pulling back found ${JSON.stringify(back)}`);
    if (arrivedIntact(server.vault, first, 'after the pull back') !== first.size) fail('the serving side lost files');
  });

  await step('the server is killed mid-pull: the puller reports it and keeps no partial file', async () => {
    await server.stop();
    writeFiles(server.vault, second);
    await server.restart();
    await manifestHolds(server, second.size);
    if ((await server.call('resume_device_sync_if_enabled')) !== true) fail('sync did not resume on the server');
    const { arrived, outcome } = await killMidPull(puller, server, serverId, second);
    console.log(`(killed with ${arrived} of ${second.size} files in place) `);
    const reported = outcome.error ?? (outcome.answer.failed.length ? outcome.answer.failed[0] : null);
    if (!reported) fail(`the pull reported no failure: ${JSON.stringify(outcome.answer)}`);
    if (arrivedIntact(puller.vault, second, 'after the server died') >= second.size) fail('every file had arrived');
    const left = temporaries(hashTree(puller.vault));
    if (left.length) fail(`partial files left after the failed pull: ${left}`);
  });

  await step('with the server back, the next pass completes', async () => {
    await server.restart();
    if ((await server.call('resume_device_sync_if_enabled')) !== true) fail('sync did not resume on the server');
    const answer = await puller.call('sync_with_paired_device', { deviceId: serverId });
    if (answer.failed.length !== 0) fail(`the pass failed for ${JSON.stringify(answer.failed)}`);
    const pulled = hashTree(puller.vault);
    for (const [name, hash] of hashTree(server.vault)) {
      if (pulled.get(name) !== hash) fail(`${name} differs on the pulling side`);
    }
    if (temporaries(pulled).length) fail(`temporary files left in the vault: ${temporaries(pulled)}`);
    for (const files of [first, second]) {
      if (arrivedIntact(server.vault, files, 'on the serving side') !== files.size) fail('the serving side lost files');
    }
  });

  await step('a conflict copy cut short by the kill is not left behind', async () => {
    // Both sides change the same large files; this device's edits are newer,
    // so the serving side's versions become conflict copies here.
    const clashes = new Map();
    for (let i = 0; i < 4; i++) {
      clashes.set(`clash/${i}.bin`, { ours: randomBytes(24 << 20), theirs: randomBytes(24 << 20) });
    }
    await Promise.all([server.stop(), puller.stop()]);
    const hourAgo = new Date(Date.now() - 3_600_000);
    for (const [name, { ours, theirs }] of clashes) {
      writeFiles(puller.vault, new Map([[name, ours]]));
      writeFiles(server.vault, new Map([[name, theirs]]));
      utimesSync(path.join(server.vault, name), hourAgo, hourAgo);
    }
    await server.restart();
    await puller.restart();
    await Promise.all([manifestHolds(server, clashes.size), manifestHolds(puller, clashes.size)]);
    for (const i of instances) await i.call('resume_device_sync_if_enabled');

    const size = 24 << 20;
    const written = () => readdirSync(path.join(puller.vault, 'clash')).filter((f) => !clashes.has(`clash/${f}`));
    const copies = () => written().filter((f) => !f.includes(TEMP_MARKER) && f.includes('.conflict'));
    const pulling = puller.call('sync_with_paired_device', { deviceId: serverId }).catch(() => undefined);
    let done = false;
    pulling.then(() => (done = true));
    // Killed while a copy of the other side's version is being written.
    const caught = await waitFor(
      'a conflict copy being written',
      () => {
        if (done) return 'missed';
        const sizes = written().map((f) => statSync(path.join(puller.vault, 'clash', f), { throwIfNoEntry: false })?.size);
        return sizes.some((n) => n !== undefined && n < size) ? 'caught' : false;
      },
      120_000,
      2,
    );
    if (caught === 'caught') await puller.kill();
    console.log(`(${caught === 'caught' ? 'killed while a copy was written' : 'the pass ended first'}) `);
    const theirsOf = (copy) => clashes.get(`clash/${copy.slice(0, copy.indexOf('.conflict'))}`).theirs;
    for (const copy of copies()) {
      if (sha(readFileSync(path.join(puller.vault, 'clash', copy))) !== sha(theirsOf(copy)))
        fail(`${copy} is visible before it is whole`);
    }

    if (caught === 'caught') {
      await puller.restart();
      if ((await puller.call('resume_device_sync_if_enabled')) !== true) fail('sync did not resume after the restart');
    }
    const answer = await puller.call('sync_with_paired_device', { deviceId: serverId });
    if (answer.failed.length !== 0) fail(`the pass failed for ${JSON.stringify(answer.failed)}`);
    const left = temporaries(hashTree(puller.vault));
    if (left.length) fail(`temporary files left in the vault: ${left}`);
    for (const [name, { ours, theirs }] of clashes) {
      if (sha(readFileSync(path.join(puller.vault, name))) !== sha(ours)) fail(`${name} lost this device's edit`);
      if (sha(readFileSync(path.join(server.vault, name))) !== sha(theirs)) fail(`${name} changed on the serving side`);
      const kept = copies().filter((c) => `clash/${c}`.startsWith(`${name}.conflict`));
      if (kept.length !== 1) fail(`${name} has ${kept.length} conflict copies: ${kept}`);
      if (sha(readFileSync(path.join(puller.vault, 'clash', kept[0]))) !== sha(theirs))
        fail(`${kept[0]} does not hold the other side's whole version`);
    }
  });
});
