// Vault files between two paired programs (each in its own network namespace
// when run as root, with its own file watcher): a mixed vault travels both
// ways byte for byte; a file edited on both sides before a sync leaves one
// conflict copy and keeps both versions; a deletion travels as a tombstone;
// the scheduler carries a new file soon after a local change without any
// sync command; and the runs show in an agent's get_sync_status and in
// list_paired_devices. A keeps its database inside its files folder under a
// name of its own: it is never offered to B, and another process reading it
// while A runs finds it intact. A file edited on one side only travels as a
// plain update, with no conflict copy on either side.
//
//   node tests/e2e/device_sync_files.e2e.mjs <path to velmorant-rozor>
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { agentSyncStatus, canIsolate, fail, failAfter, launchInstance, step, waitFor, withInstances } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const fixtures = new URL('../fixtures/formats/', import.meta.url);
failAfter(285);

// The scheduler checks every 15 s and passes once a change has been quiet
// for 10 s; the margin covers the watcher, the pass and a slow machine.
const SCHEDULED_WITHIN_MS = (15 + 10 + 20) * 1000;

const filesOfA = {
  'notes/plan.md': '# Plan\n\nWinter beds along the south fence.\n',
  'notes/deep/inner/todo.txt': 'oil the gate hinges\nsharpen the spade\n',
  'archive/photo.bin': randomBytes(300_000),
  'budget.xls': readFileSync(new URL('budget.xls', fixtures)),
};
const filesOfB = {
  'journal/2026/december.md': '# December\n\nFirst frost on the ninth.\n',
  'readme.txt': 'Notes kept on the laptop.\n',
  'data/measurements.bin': randomBytes(1_200_000),
};

// SQLite's integrity check of the instance's database, run by another
// process while the program holds it open.
const integrityCheck = (instance) => {
  try {
    return execFileSync(path.join(path.dirname(binary), 'db_integrity_check'), [instance.database], {
      env: instance.env,
      encoding: 'utf8',
    }).trim();
  } catch (e) {
    return `${e.stdout ?? ''}${e.stderr ?? ''}`.trim() || e.message;
  }
};
const databaseFiles = (instance) => readdirSync(instance.vault).filter((n) => n.startsWith('vault.db'));

const read = (instance, file) => readFileSync(path.join(instance.vault, file));
const holds = (instance, file, content) => {
  const full = path.join(instance.vault, file);
  return existsSync(full) && readFileSync(full).equals(Buffer.from(content));
};
// The conflict copies of `file` ("<name>.conflict…") beside it.
const conflictCopies = (instance, file) => {
  const folder = path.join(instance.vault, path.dirname(file));
  const name = path.basename(file);
  return readdirSync(folder).filter((n) => n.startsWith(`${name}.conflict`)).map((n) => path.join(folder, n));
};
// Seconds since the epoch of a database CURRENT_TIMESTAMP or an RFC 3339 text.
const secondsOf = (text) => Date.parse(/[zZ]|[+-]\d\d:\d\d$/.test(text) ? text : `${text.replace(' ', 'T')}Z`) / 1000;

// Writes `text` and waits until the program has ingested it, which is when
// its sync manifest row is written too.
async function editIndexed(instance, file, text, mtime) {
  const full = path.join(instance.vault, file);
  writeFileSync(full, text);
  if (mtime) utimesSync(full, mtime, mtime);
  const marker = text.trim().split('\n').at(-1);
  await waitFor(`${instance.name} to ingest ${file}`, async () => {
    const chunks = await instance.call('get_file_chunks', { filePath: full });
    return chunks.some((c) => c.content.includes(marker));
  });
  await new Promise((r) => setTimeout(r, 500));
}

if (!canIsolate()) {
  // Side by side on one loopback only one program holds the file watcher,
  // and the edits, the deletion and the scheduler all need both.
  console.log('skipped: the instances need network namespaces of their own (run as root)');
  process.exit(77);
}

await withInstances(async (instances) => {
  const [a, b] = await Promise.all([
    launchInstance(binary, 'A', { files: filesOfA, connector: true, database: 'vault/vault.db' }),
    launchInstance(binary, 'B', { files: filesOfB }),
  ]);
  instances.push(a, b);
  // The rescan at start writes the manifest of the files already there.
  await waitFor('both manifests', () => instances.every((i) => i.program.output().includes('Sync manifest updated:')));

  for (const i of instances) await i.call('enable_device_sync');
  const syncStarted = Date.now();
  const idA = (await a.call('get_device_sync_status')).own_device_id;
  const idB = (await b.call('get_device_sync_status')).own_device_id;
  const { pairing_code: code } = await a.call('start_device_pairing');
  await b.call('pair_device', { code, label: 'laptop' });
  const syncA = () => a.call('sync_with_paired_device', { deviceId: idB });
  const syncB = () => b.call('sync_with_paired_device', { deviceId: idA });

  await step('a mixed vault travels both ways and arrives byte-identical', async () => {
    const intoA = await syncA();
    const intoB = await syncB();
    for (const [answer, expected] of [
      [intoA, filesOfB],
      [intoB, filesOfA],
    ]) {
      const missing = Object.keys(expected).filter((f) => !answer.downloaded.includes(f));
      if (missing.length || answer.conflicts.length || answer.failed.length) fail(`answer ${JSON.stringify(answer)}`);
    }
    for (const [file, content] of Object.entries({ ...filesOfA, ...filesOfB })) {
      for (const i of instances) if (!holds(i, file, content)) fail(`${i.name} does not hold ${file} as written`);
    }
  });

  await step("A's database in its files folder is never offered and stays intact", async () => {
    if (!databaseFiles(a).includes('vault.db')) fail(`A's files folder holds ${readdirSync(a.vault).join(', ')}`);
    if (databaseFiles(b).length) fail(`B received ${databaseFiles(b).join(', ')}`);
    const first = integrityCheck(a);
    if (first !== 'ok') fail(`integrity check while A runs: ${first}`);
    // A writes on after the outside read, and its side files change under the watcher.
    await editIndexed(a, 'notes/after-read.md', '# After\n\nWritten after the outside read.\n');
    const intoB = await syncB();
    if (intoB.downloaded.some((f) => f.startsWith('vault.db')) || databaseFiles(b).length)
      fail(`B answered ${JSON.stringify(intoB)}`);
    const second = integrityCheck(a);
    if (second !== 'ok') fail(`integrity check after more writes: ${second}`);
  });

  let syncedAfterFirstSync;
  await step('the scheduler carries a new file soon after a local change, without a sync command', async () => {
    syncedAfterFirstSync = secondsOf((await a.call('list_paired_devices'))[0].last_synced_at);
    // The first scheduled pass comes 15 s after the start regardless of
    // changes; the change is made after it.
    await new Promise((r) => setTimeout(r, Math.max(0, syncStarted + 18_000 - Date.now())));
    const newOnA = '# Seed order\n\nBroad beans, early peas.\n';
    const newOnB = '# Mileage\n\nThe van did 412 km this week.\n';
    writeFileSync(path.join(a.vault, 'notes/seed-order.md'), newOnA);
    writeFileSync(path.join(b.vault, 'journal/mileage.md'), newOnB);
    await waitFor(
      'the new files on the other side',
      () => holds(b, 'notes/seed-order.md', newOnA) && holds(a, 'journal/mileage.md', newOnB),
      SCHEDULED_WITHIN_MS,
    );
    const synced = secondsOf((await a.call('list_paired_devices'))[0].last_synced_at);
    if (!(synced > syncedAfterFirstSync)) fail('the scheduled pass did not stamp last_synced_at');
  });

  await step('an edit on both sides before a sync leaves one conflict copy and keeps both versions', async () => {
    await new Promise((r) => setTimeout(r, 2000)); // the passes of the previous step end
    const file = 'notes/plan.md';
    const onA = '# Plan\n\nWinter beds along the south fence, edited on the desk.\n';
    const onB = '# Plan\n\nRaised beds by the shed instead, edited on the laptop.\n';
    // B's edit is the newer one.
    const now = Date.now() / 1000;
    await Promise.all([editIndexed(a, file, onA, now - 60), editIndexed(b, file, onB, now - 5)]);
    const intoA = await syncA();
    if (!intoA.conflicts.includes(file) || intoA.conflict_backups.length !== 1) fail(`A answered ${JSON.stringify(intoA)}`);
    const intoB = await syncB();
    if (intoB.conflicts.length !== 0) fail(`B answered ${JSON.stringify(intoB)}`);
    for (const i of instances) if (!holds(i, file, onB)) fail(`${i.name} does not hold the newer edit`);
    const copies = [...conflictCopies(a, file), ...conflictCopies(b, file)];
    if (copies.length !== 1) fail(`conflict copies: ${copies.join(', ')}`);
    if (!readFileSync(copies[0]).equals(Buffer.from(onA))) fail('the conflict copy does not hold the older edit');
    if (path.dirname(copies[0]) !== path.join(a.vault, 'notes')) fail(`the copy is at ${copies[0]}`);
  });

  await step('an edit on one side only is a plain update, with no conflict copy on either side', async () => {
    const file = 'readme.txt';
    const edited = 'Notes kept on the laptop, now also on the desk.\n';
    await editIndexed(b, file, edited);
    const intoA = await syncA();
    if (!intoA.downloaded.includes(file) || intoA.conflicts.length) fail(`A answered ${JSON.stringify(intoA)}`);
    const intoB = await syncB();
    if (intoB.conflicts.length || intoB.downloaded.includes(file)) fail(`B answered ${JSON.stringify(intoB)}`);
    for (const i of instances) {
      if (!holds(i, file, edited)) fail(`${i.name} does not hold the edit`);
      if (conflictCopies(i, file).length) fail(`${i.name} made ${conflictCopies(i, file).join(', ')}`);
    }
  });

  await step('a deletion travels as a tombstone and stays deleted', async () => {
    const file = 'notes/deep/inner/todo.txt';
    const full = path.join(b.vault, file);
    rmSync(full);
    await waitFor('B to drop the deleted file', async () => {
      const listed = await b.call('get_ingested_files');
      return !listed.some((f) => f.path === full);
    });
    await new Promise((r) => setTimeout(r, 500));
    const intoA = await syncA();
    if (!intoA.deleted.includes(file) || intoA.conflicts.length !== 0) fail(`A answered ${JSON.stringify(intoA)}`);
    if (existsSync(path.join(a.vault, file))) fail('the file is still on A');
    // Syncing back brings nothing back to life.
    const intoB = await syncB();
    if (intoB.downloaded.includes(file) || existsSync(full)) fail(`B answered ${JSON.stringify(intoB)}`);
    if (!holds(a, 'notes/plan.md', read(b, 'notes/plan.md'))) fail('the other files moved');
  });

  await step('the runs show in get_sync_status for an agent and in list_paired_devices', async () => {
    const { reply, text } = await agentSyncStatus(a);
    const report = reply.result?.structuredContent;
    if (!report || reply.result.isError) fail(`get_sync_status: ${text}`);
    if (report.state !== 'on' || report.any_problem !== false || report.devices.length !== 1) fail(`report ${text}`);
    const [device] = report.devices;
    const listed = (await a.call('list_paired_devices')).find((d) => d.device_id === idB);
    // The label was given on B, the side that entered the code; A has none for B.
    if (device.device !== idB.slice(0, 8) || device.label !== null) fail(`device ${JSON.stringify(device)}`);
    if (device.last_synced_at !== listed.last_synced_at) fail(`${device.last_synced_at} vs ${listed.last_synced_at}`);
    if (!(secondsOf(listed.last_synced_at) > syncedAfterFirstSync)) fail('last_synced_at was not moved by later runs');
    for (const phase of ['documents', 'tasks', 'records']) {
      const run = device.last_runs[phase];
      if (!run || run.ok !== true || run.error !== null) fail(`${phase} run ${JSON.stringify(run)}`);
      if (Math.abs(secondsOf(run.at) - Date.now() / 1000) > 120) fail(`${phase} run at ${run.at}`);
    }
    if (report.synced_root?.folder !== 'vault') fail(`synced root ${JSON.stringify(report.synced_root)}`);
  });
});
