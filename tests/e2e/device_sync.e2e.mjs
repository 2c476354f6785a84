// Device sync between real programs: three instances in desktop mode without
// a display, each with its own folders, database, device key and sync port
// (each in its own network namespace when run as root), driven through the
// commands of their UI servers. Two pair through
// the commands and list each other, the one that showed the code syncs a
// document from the other at the address it sent while pairing, a third that dials without the secret is
// refused, one unpairs; then the Multi-Device Sync card of one instance in
// headless chromium shows this device, makes a pairing code and lists the
// paired device.
//
//   node tests/e2e/device_sync.e2e.mjs <path to velmorant-rozor> [<screenshot folder>]
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { fail, failAfter, launchInstance, step, watchPage } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const shots = path.resolve(process.argv[3] ?? 'build/e2e-screenshots/device-sync');
mkdirSync(shots, { recursive: true });
failAfter(225);

// The error text of a command expected to fail.
async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return e.message;
  }
  fail('the command succeeded');
}

const instances = [];
let browser;
let failureShot = async () => undefined;
let exitCode = 0;
try {
  const note = '# From B\n\nThe lantern is in the east shed.\n';
  const [a, b, c] = await Promise.all([
    launchInstance(binary, 'A'),
    launchInstance(binary, 'B', { files: { 'from-b.md': note } }),
    launchInstance(binary, 'C'),
  ]);
  instances.push(a, b, c);
  let idA;
  let idB;

  await step('sync is off until enabled, then each instance has its own device id', async () => {
    if (!(await failure(a.call('start_device_pairing'))).endsWith('device sync is not enabled — call enable_device_sync first'))
      fail('pairing started while sync was off');
    for (const i of instances) await i.call('enable_device_sync');
    const statuses = await Promise.all(instances.map((i) => i.call('get_device_sync_status')));
    for (const s of statuses) {
      if (s.enabled !== true || !/^[0-9a-f]{64}$/.test(s.own_device_id)) fail(`status ${JSON.stringify(s)}`);
    }
    if (new Set(statuses.map((s) => s.own_device_id)).size !== 3) fail('two instances share a device id');
    [idA, idB] = statuses.map((s) => s.own_device_id);
  });

  await step('B pairs with the code of A, and both list each other', async () => {
    const { pairing_code: code, expires_in_secs: expires } = await a.call('start_device_pairing');
    if (expires !== 300 || !code.startsWith(`${idA} `)) fail(`pairing answer ${code} ${expires}`);
    // Isolated, A's only usable address is the one on its own link.
    const advertised = code.split(' ').slice(2);
    if (a.isolated && (advertised.length !== 1 || !advertised[0].startsWith(`${a.address}:`)))
      fail(`A advertises ${advertised.join(' ')}, not ${a.address}`);
    const paired = await b.call('pair_device', { code, label: 'desk in the study' });
    if (paired.device_id !== idA) fail(`paired with ${paired.device_id}`);
    const onB = await b.call('list_paired_devices');
    const onA = await a.call('list_paired_devices');
    if (onB.length !== 1 || onB[0].device_id !== idA || onB[0].label !== 'desk in the study' || onB[0].revoked_at !== null)
      fail(`B lists ${JSON.stringify(onB)}`);
    if (onA.length !== 1 || onA[0].device_id !== idB || onA[0].revoked_at !== null) fail(`A lists ${JSON.stringify(onA)}`);
  });

  await step('A syncs with B at the address B sent while pairing and receives its note', async () => {
    const answer = await a.call('sync_with_paired_device', { deviceId: idB });
    if (!answer.downloaded.includes('from-b.md') || 'task_sync_error' in answer || 'records_sync_error' in answer)
      fail(`answer ${JSON.stringify(answer)}`);
    if (readFileSync(path.join(a.root, 'vault', 'from-b.md'), 'utf8') !== note) fail('A holds another text');
    const synced = (await a.call('list_paired_devices')).find((d) => d.device_id === idB);
    if (!synced.last_synced_at) fail('last_synced_at was not stamped');
  });

  await step('C, dialling A without the secret, is refused and recorded nowhere; a secret works once', async () => {
    const { pairing_code: code } = await a.call('start_device_pairing');
    const [id, secret, ...addresses] = code.split(' ');
    const forged = [id, 'a'.repeat(secret.length), ...addresses].join(' ');
    const refused = await failure(c.call('pair_device', { code: forged, label: null }));
    if (!refused.endsWith('pairing refused: not paired and no pairing window open')) fail(refused);
    if ((await c.call('list_paired_devices')).length !== 0) fail('C recorded A');
    if ((await a.call('list_paired_devices')).some((d) => d.device_id !== idB)) fail('A recorded C');
    // With the real secret C pairs; once unpaired, the spent code does not pair it again.
    await c.call('pair_device', { code, label: null });
    const idC = (await c.call('get_device_sync_status')).own_device_id;
    await a.call('unpair_device', { deviceId: idC });
    const reused = await failure(c.call('pair_device', { code, label: null }));
    if (!reused.endsWith('pairing refused: not paired and no pairing window open')) fail(reused);
    await c.call('unpair_device', { deviceId: idA });
  });

  await step('A unpairs B: its row stays, stamped revoked', async () => {
    await a.call('unpair_device', { deviceId: idB });
    const onA = await a.call('list_paired_devices');
    const rowB = onA.find((d) => d.device_id === idB);
    if (onA.length !== 2 || !rowB || rowB.revoked_at === null) fail(`A lists ${JSON.stringify(onA)}`);
    await b.call('unpair_device', { deviceId: idA });
  });

  await step('the Multi-Device Sync card shows this device, makes a pairing code and lists a paired device', async () => {
    const { launchChromium } = await import('./chromium.mjs');
    browser = await launchChromium(path.join(c.root, 'chromium'), { viewport: { width: 1280, height: 1000 } });
    const page = browser.pages()[0] ?? (await browser.newPage());
    page.setDefaultTimeout(40_000);
    failureShot = watchPage(page, shots);
    const status = await c.call('get_device_sync_status');
    await page.goto(c.launchUrl);
    await page.getByRole('link', { name: 'Settings' }).click();
    const card = page.getByTestId('device-sync-card');
    await card.getByText(`This device's id: ${status.own_device_id.slice(0, 10)}…`).waitFor();
    if (!(await card.getByLabel('Enable multi-device sync').isChecked())) fail('the switch shows sync off');
    await card.getByRole('button', { name: '+ Add a device' }).click();
    const shown = await card.getByTestId('device-sync-code').textContent();
    if (!shown.startsWith(`${status.own_device_id} `)) fail(`shown code ${shown}`);
    await card.getByText('No devices paired yet.').waitFor();
    // Another instance pairs with the shown code; the table lists it.
    await b.call('pair_device', { code: shown, label: null });
    const idB2 = (await b.call('get_device_sync_status')).own_device_id;
    // The card reads the list again within its 15-second period.
    await card.getByRole('cell', { name: `${idB2.slice(0, 10)}…` }).waitFor();
    await page.screenshot({ path: path.join(shots, 'paired.png') });
  });
} catch (e) {
  exitCode = 1;
  console.error(`\nFAILED: ${e.message}`);
  await failureShot();
  for (const i of instances) console.error(`${i.name} output:\n${i.program.output().slice(-3000)}`);
} finally {
  await browser?.close().catch(() => undefined);
  for (const i of instances) await i.close();
}
process.exit(exitCode);
