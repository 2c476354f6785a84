// Four devices: A paired with B, with a device that stalls after it has
// accepted a connection (it takes every sync connection and never answers),
// and with an honest device that works three sync deadlines on each answer
// while keeping the connection alive. A's scheduled pass meets the stalled
// device first: it gives up on it at the sync deadline and goes on to B,
// whose new file arrives; A's status names the stalled device and the phase
// that timed out. A sync with the slow device completes. Each in a network
// namespace of its own when run as root, else on loopback ports.
//
//   node tests/e2e/device_sync_stalled.e2e.mjs <velmorant-rozor> <sync_stalled_peer>
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { agentSyncStatus, fail, failAfter, launchInstance, launchPeer, step, waitFor, withInstances } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const stalledPeer = path.resolve(process.argv[3] ?? 'build/sync_stalled_peer');
failAfter(225);

// Small, so the test is quick; the default is minutes.
const TIMEOUT_MS = 2000;
const fromB = { 'inbox/from-laptop.md': '# From the laptop\n\nThe seed order went out on Monday.\n' };

await withInstances(async (instances) => {
  const env = { VELMORANT_SYNC_TIMEOUT_MS: String(TIMEOUT_MS) };
  process.env.VELMORANT_SYNC_TIMEOUT_MS = String(TIMEOUT_MS);  // the peers' deadline, hence the slow one's work
  const [a, b] = await Promise.all([
    launchInstance(binary, 'A', { files: { 'notes/a.md': '# A\n' }, connector: true, env }),
    launchInstance(binary, 'B', { files: fromB, env }),
  ]);
  instances.push(a, b);
  await waitFor('both manifests', () => instances.every((i) => i.program.output().includes('Sync manifest updated:')));
  for (const i of instances) await i.call('enable_device_sync');
  const idB = (await b.call('get_device_sync_status')).own_device_id;

  // The slow device, B a second later, the stalled device a second after
  // that: the newest pairing is listed, and passed over, first.
  const slow = launchPeer(stalledPeer, ['--slow', (await a.call('start_device_pairing')).pairing_code]);
  let idSlow;
  try {
    idSlow = await waitFor('the slow device to pair', () => slow.output().match(/stalled peer ([0-9a-f]{64}) paired/)?.[1]);
  } catch (e) {
    fail(`${e.message}: ${slow.output()}`);
  }
  const pairedSlow = Math.floor(Date.now() / 1000);
  await waitFor('the next second', () => Math.floor(Date.now() / 1000) > pairedSlow + 1, 5_000, 50);
  await b.call('pair_device', { code: (await a.call('start_device_pairing')).pairing_code, label: 'laptop' });
  const pairedB = Math.floor(Date.now() / 1000);
  await waitFor('the next second', () => Math.floor(Date.now() / 1000) > pairedB + 1, 5_000, 50);
  const stalled = launchPeer(stalledPeer, [(await a.call('start_device_pairing')).pairing_code]);
  let idStalled;
  try {
    idStalled = await waitFor('the stalled device to pair', () => stalled.output().match(/stalled peer ([0-9a-f]{64}) paired/)?.[1]);
  } catch (e) {
    fail(`${e.message}: ${stalled.output()}`);
  }
  const listed = (await a.call('list_paired_devices')).map((d) => d.device_id);
  if (listed[0] !== idStalled || listed[1] !== idB || listed[2] !== idSlow)
    fail(`paired devices in the order ${JSON.stringify(listed)}`);

  try {
    await step('an on-demand sync with the stalled device fails at the deadline', async () => {
      const error = await a.call('sync_with_paired_device', { deviceId: idStalled }).then(
        (answer) => fail(`answered ${JSON.stringify(answer)}`),
        (e) => e.message,
      );
      if (!error.includes(`timed out after ${TIMEOUT_MS / 1000} s waiting for the device`)) fail(error);
    });

    await step('the scheduled pass goes on past the stalled device and brings B\'s file', async () => {
      // A local change makes a pass due once it has been quiet, whenever
      // the first pass after the start came.
      writeFileSync(path.join(a.vault, 'notes/change.md'), '# A change\n');
      const file = path.join(a.vault, 'inbox/from-laptop.md');
      await waitFor('B\'s file on A', () => existsSync(file) && readFileSync(file, 'utf8') === fromB['inbox/from-laptop.md'], 120_000);
      await waitFor('the pass to say it went on', () =>
        a.program.output().includes(`scheduled device-sync with ${idStalled} timed out in the documents phase; going on to the next device`),
      );
    });

    await step('the status names the stalled device and the phase that timed out', async () => {
      const { reply, text } = await agentSyncStatus(a);
      const report = reply.result?.structuredContent;
      if (!report || reply.result.isError || report.any_problem !== true) fail(`get_sync_status: ${text}`);
      const byId = (id) => report.devices.find((d) => d.device === id.slice(0, 8));
      const documents = byId(idStalled)?.last_runs?.documents;
      if (!documents || documents.ok !== false || !documents.error.includes('timed out after 2 s waiting for the device'))
        fail(`stalled device's documents run: ${text}`);
      const fine = byId(idB)?.last_runs?.documents;
      if (!fine || fine.ok !== true || fine.downloaded < 1) fail(`B's documents run: ${text}`);
    });

    await step('a sync with a device that works longer than the deadline but keeps the connection alive completes', async () => {
      const answer = await a.call('sync_with_paired_device', { deviceId: idSlow });
      if (answer.task_sync_error || answer.records_sync_error || answer.failed?.length)
        fail(`answered ${JSON.stringify(answer)}`);
    });
  } catch (e) {
    console.error(`stalled peer output:\n${stalled.output()}\nslow peer output:\n${slow.output()}`);
    throw e;
  } finally {
    stalled.close();
    slow.close();
  }
});
