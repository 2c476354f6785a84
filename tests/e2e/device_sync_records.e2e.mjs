// Records sync between two real programs: tasks, outcomes, facts, job
// postings and document marks made on either of two paired instances reach
// the other, and after one sync in each direction both list the same records.
// A second round changes records on both sides (an edit, a deletion, a status
// change, and one fact edited on both so the merge opens a dispute), and a
// third round changes nothing; the dispute settled on one side is settled on
// both after the next syncs, and records changed on both sides end as the
// later change on both. Records are made and read back by an agent
// over each instance's own connector and by the desktop commands; every sync
// answer is checked for the counts and lists the Multi-Device Sync card shows.
//
//   node tests/e2e/device_sync_records.e2e.mjs <path to velmorant-rozor>
import path from 'node:path';

import { connectAgent, fail, failAfter, launchInstance, step, waitFor, withInstances } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const AGENT = 'records-agent';
failAfter(225);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One program (in a network namespace of its own where the launcher can make
// one) with its own connector, on which an agent holds every tier and the
// career domain. `call` runs a command and answers its value; `tool` runs an
// agent tool and answers its structured result; both throw the error text.
async function launch(name) {
  const instance = await launchInstance(binary, name, { connector: true });
  // The first scan is over before any later one is waited for.
  await waitFor(`${name}: the first scan`, () => instance.program.output().includes('Vault rescan completed'));
  const { call } = instance;
  await call('update_agent_scope', { agentId: AGENT, profileScope: true, communicationScope: true, fullRwScope: true });
  await call('set_agent_fact_domains', { agentId: AGENT, domains: ['career'] });
  const callTool = await connectAgent(AGENT, instance.mcpPort);
  const tool = async (toolName, args = {}) => {
    const { reply, text } = await callTool(toolName, args);
    if (reply.error || reply.result?.isError) throw new Error(`${name}: ${toolName}: ${text}`);
    return reply.result.structuredContent;
  };
  return { ...instance, tool };
}

// The records as both sides must hold them, in an order that does not depend
// on the listing's.
function byKey(rows, key) {
  return [...rows].sort((x, y) => String(x[key]).localeCompare(String(y[key])));
}

function instant(text) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{1,3})?\d*(Z|[+-]\d\d:\d\d)$/.exec(text ?? '');
  return m ? new Date(`${m[1]}${m[2] ?? ''}${m[3]}`).toISOString() : text;
}

async function listings(i, taskIds) {
  const tasks = byKey((await i.call('get_tasks', { limit: 100 })).tasks, 'id');
  const outcomes = [];
  for (const id of taskIds) {
    const context = await i.call('get_task_context', { taskId: id }).catch(() => null);
    if (context) outcomes.push(...(context.outcomes ?? []));
  }
  const facts = byKey(await i.call('list_facts'), 'id');
  // A posting written from a peer keeps its time in the merge's millisecond
  // form; the instant is the same. Linked documents are named within the vault.
  const postings = byKey(await i.call('list_job_postings'), 'id').map((p) => ({
    ...p,
    updated_at: instant(p.updated_at),
    documents: p.documents.map((d) => ({ ...d, file: path.relative(i.vault, d.file) })),
  }));
  const marks = {};
  for (const file of await i.call('get_ingested_files')) {
    const relative = path.relative(i.vault, file.path);
    if (relative.startsWith('notes/')) marks[relative] = file.provenance;
  }
  const sortedMarks = Object.fromEntries(Object.entries(marks).sort(([x], [y]) => x.localeCompare(y)));
  return { tasks, outcomes: byKey(outcomes, 'id'), facts, postings, marks: sortedMarks };
}

// Both sides list the same records.
async function expectSameListings(a, b, taskIds) {
  const [onA, onB] = await Promise.all([listings(a, taskIds), listings(b, taskIds)]);
  for (const area of Object.keys(onA)) {
    const left = JSON.stringify(onA[area]);
    const right = JSON.stringify(onB[area]);
    if (left !== right) fail(`${area} differ after syncing both ways:\nA: ${left}\nB: ${right}`);
  }
  return onA;
}

// The members of a sync answer that the settings card reads, with what this
// sync should have changed; a member left out of `expected` must be 0 or
// empty. Task lists are compared as sets.
const COUNTS = [
  'facts_inserted',
  'facts_updated',
  'facts_deleted',
  'facts_status_changed',
  'fact_conflicts',
  'disputes_created',
  'postings_inserted',
  'postings_updated',
  'postings_deleted',
  'posting_conflicts',
  'provenance_updated',
];
const LISTS = ['tasks_inserted', 'tasks_updated', 'tasks_deleted', 'task_conflicts'];

function expectAnswer(who, answer, expected) {
  const problems = [];
  for (const key of ['records_sync_error', 'task_sync_error'])
    if (key in answer) problems.push(`${key}: ${answer[key]}`);
  for (const key of COUNTS) {
    const want = expected[key] ?? 0;
    if (answer[key] !== want) problems.push(`${key} is ${JSON.stringify(answer[key])}, expected ${want}`);
  }
  for (const key of LISTS) {
    const want = [...(expected[key] ?? [])].sort();
    const got = Array.isArray(answer[key]) ? [...answer[key]].sort() : answer[key];
    if (JSON.stringify(got) !== JSON.stringify(want))
      problems.push(`${key} is ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
  }
  if ((answer.task_conflict_backups ?? []).length !== (expected.task_conflicts ?? []).length)
    problems.push(`task_conflict_backups ${JSON.stringify(answer.task_conflict_backups)}`);
  if (answer.outcomes_inserted !== (expected.outcomes_inserted ?? 0))
    problems.push(`outcomes_inserted is ${answer.outcomes_inserted}, expected ${expected.outcomes_inserted ?? 0}`);
  if (problems.length) fail(`${who}: ${problems.join('; ')}\nanswer: ${JSON.stringify(answer)}`);
}

// Without network namespaces only one of the two programs holds the file
// watcher (its lock is a port on loopback); the other learns of new files,
// for its index and for the sync manifest it serves, by a rescan.
async function rescanned(i) {
  const done = () => i.program.output().split('Vault rescan completed').length;
  const before = done();
  await i.call('rescan_vault');
  await waitFor(`${i.name}: a rescan`, () => done() > before);
}

async function indexed(i, relative) {
  await rescanned(i);
  await waitFor(`${i.name}: ${relative} indexed`, async () =>
    (await i.call('get_ingested_files')).some((f) => path.relative(i.vault, f.path) === relative),
  );
}

await withInstances(async (instances) => {
  const [a, b] = await Promise.all([launch('A'), launch('B')]);
  instances.push(a, b);
  let idA;
  let idB;

  await step('A and B enable sync and pair', async () => {
    for (const i of instances) await i.call('enable_device_sync');
    [idA, idB] = (await Promise.all(instances.map((i) => i.call('get_device_sync_status')))).map((s) => s.own_device_id);
    const { pairing_code: code } = await a.call('start_device_pairing');
    await b.call('pair_device', { code, label: 'laptop' });
    if (!(await a.call('list_paired_devices')).some((d) => d.device_id === idB)) fail('A does not list B');
  });

  const ids = {};
  await step('records made on both sides arrive on the other after a sync each way', async () => {
    ids.passport = (await a.tool('create_task', { title: 'Renew the passport', priority: 'medium' })).id;
    ids.dentist = (await a.tool('create_task', { title: 'Book the dentist' })).id;
    const outcome = await a.tool('link_outcome_to_task', {
      task_id: ids.passport,
      outcome_type: 'phone_call',
      title: 'Called the passport office',
      description: 'They need a new photo.',
      date: '2026-03-02',
    });
    ids.outcome = outcome.outcome_id ?? outcome.outcome?.id;
    // The dentist's outcome is still on B when A, having deleted the task, pulls.
    await a.tool('link_outcome_to_task', {
      task_id: ids.dentist,
      outcome_type: 'email_conversation',
      title: 'Asked the dentist for a slot',
      date: '2026-03-03',
    });
    ids.ferns = (await b.tool('create_task', { title: 'Water the ferns' })).id;

    const propose = async (i, statement) =>
      (await i.tool('propose_fact', {
        domain: 'career',
        kind: 'role',
        statement,
        fields: { employer: 'Initech' },
        sources: [{ file: 'stated by user in chat' }],
      })).fact.id;
    ids.billing = await propose(a, 'Led the billing team at Initech');
    await a.call('confirm_fact', { id: ids.billing });
    ids.talk = await propose(a, 'Spoke at the Initech summit');
    ids.forklift = await propose(b, 'Holds a forklift licence at Initech');

    ids.acme = (await a.tool('save_job_posting', { company: 'Acme', title: 'Platform Engineer', text: 'Build it.' })).posting.id;
    ids.globex = (await b.tool('save_job_posting', { company: 'Globex', title: 'Site Reliability Lead' })).posting.id;

    await a.tool('create_document', {
      filename: 'notes/tailored-resume.md',
      content: '# Resume for Acme\n\nPlatform work at Initech.\n',
      provenance: 'derived',
    });
    await a.tool('link_document_to_posting', {
      posting_id: ids.acme,
      filename: 'notes/tailored-resume.md',
      document_type: 'resume',
    });
    await b.tool('create_document', {
      filename: 'notes/summary-b.md',
      content: '# Summary\n\nA summary of the ferns diary.\n',
      provenance: 'derived',
    });

    for (const i of instances) await rescanned(i);
    const fromB = await a.call('sync_with_paired_device', { deviceId: idB });
    if (!fromB.downloaded.includes('notes/summary-b.md')) fail(`A downloaded ${JSON.stringify(fromB.downloaded)}`);
    expectAnswer('A pulling from B', fromB, {
      tasks_inserted: ['Water the ferns'],
      facts_inserted: 1,
      postings_inserted: 1,
      provenance_updated: 1,
    });
    const fromA = await b.call('sync_with_paired_device', { deviceId: idA });
    expectAnswer('B pulling from A', fromA, {
      tasks_inserted: ['Renew the passport', 'Book the dentist'],
      outcomes_inserted: 2,
      facts_inserted: 2,
      postings_inserted: 1,
      provenance_updated: 1,
    });
    for (const i of instances) for (const f of ['notes/tailored-resume.md', 'notes/summary-b.md']) await indexed(i, f);
    const held = await expectSameListings(a, b, [ids.passport, ids.dentist, ids.ferns]);
    if (held.tasks.length !== 3 || held.facts.length !== 3 || held.postings.length !== 2)
      fail(`both hold ${held.tasks.length} tasks, ${held.facts.length} facts, ${held.postings.length} postings`);
    if (held.outcomes.length !== 2) fail(`outcomes ${JSON.stringify(held.outcomes)}`);
    if (held.marks['notes/tailored-resume.md'] !== 'derived' || held.marks['notes/summary-b.md'] !== 'derived')
      fail(`marks ${JSON.stringify(held.marks)}`);
  });

  await step('changes on both sides, one fact edited on each, converge with a dispute', async () => {
    // Every change is a few milliseconds after the one before, so "later" is
    // the order below; tasks keep their times to the second, so the round
    // starts a second after the last change of the one before.
    const later = () => sleep(20);
    await sleep(1100);
    await a.call('update_task', {
      taskId: ids.passport,
      input: { title: 'Renew the passport', description: 'Bring the new photo.', priority: 'high' },
    });
    await later();
    await a.tool('delete_task', { task_id: ids.dentist });
    await later();
    await b.tool('update_task_status', { task_id: ids.ferns, status: 'Completed' });
    await later();
    await a.call('confirm_fact', { id: ids.billing, statement: 'Led the billing team at Initech for three years' });
    await later();
    await b.call('confirm_fact', { id: ids.billing, statement: 'Led the payments team at Initech' });
    await later();
    await b.call('reject_fact', { id: ids.forklift });
    await later();
    await a.call('delete_fact', { id: ids.talk });
    await later();
    await a.tool('save_job_posting', { id: ids.acme, status: 'applied' });
    await later();
    await b.call('delete_job_posting', { id: ids.globex });
    await later();
    await b.tool('set_document_provenance', { filename: 'notes/tailored-resume.md', provenance: 'source' });
    await later();
    await a.tool('set_document_provenance', { filename: 'notes/summary-b.md', provenance: 'source' });

    const fromB = await a.call('sync_with_paired_device', { deviceId: idB });
    // Every task both hold with another time is a conflict, whichever side
    // changed it; the deleted one stays deleted.
    expectAnswer('A pulling from B', fromB, {
      tasks_updated: ['Water the ferns'],
      task_conflicts: [ids.passport, ids.ferns],
      facts_updated: 2,
      facts_status_changed: 1,
      fact_conflicts: 1,
      disputes_created: 1,
      postings_deleted: 1,
      posting_conflicts: 1,
      provenance_updated: 1,
    });
    const fromA = await b.call('sync_with_paired_device', { deviceId: idA });
    expectAnswer('B pulling from A', fromA, {
      tasks_updated: ['Renew the passport'],
      tasks_deleted: ['Book the dentist'],
      task_conflicts: [ids.passport],
      facts_inserted: 1,
      facts_updated: 1,
      facts_deleted: 1,
      postings_updated: 1,
      posting_conflicts: 1,
      provenance_updated: 1,
    });

    const held = await expectSameListings(a, b, [ids.passport, ids.dentist, ids.ferns]);
    const task = (id) => held.tasks.find((t) => t.id === id);
    if (task(ids.dentist)) fail('the deleted task is back');
    if (task(ids.passport)?.priority !== 'high' || task(ids.ferns)?.status !== 'Completed')
      fail(`tasks ${JSON.stringify(held.tasks)}`);
    if (held.outcomes.length !== 1 || held.outcomes[0].title !== 'Called the passport office')
      fail(`outcomes ${JSON.stringify(held.outcomes)}`);
    if (held.facts.some((f) => f.id === ids.talk)) fail('the deleted fact is back');
    if (held.facts.find((f) => f.id === ids.forklift)?.status !== 'rejected') fail('the rejection was lost');
    // The later edit keeps the fact's id; the other is kept beside it, in one dispute.
    const billing = held.facts.find((f) => f.id === ids.billing);
    const copy = held.facts.find((f) => f.id !== ids.billing && f.dispute_group && f.dispute_group === billing?.dispute_group);
    if (billing?.statement !== 'Led the payments team at Initech' || !billing.dispute_group)
      fail(`the disputed fact: ${JSON.stringify(billing)}`);
    if (copy?.statement !== 'Led the billing team at Initech for three years' || copy.status !== 'inferred')
      fail(`the losing edit: ${JSON.stringify(copy)}`);
    if (held.postings.some((p) => p.id === ids.globex)) fail('the deleted posting is back');
    if (held.postings.find((p) => p.id === ids.acme)?.status !== 'applied') fail('the posting status was lost');
    if (held.marks['notes/tailored-resume.md'] !== 'source' || held.marks['notes/summary-b.md'] !== 'source')
      fail(`marks ${JSON.stringify(held.marks)}`);
  });

  await step('a further sync each way changes nothing and the dispute stays', async () => {
    expectAnswer('A pulling from B again', await a.call('sync_with_paired_device', { deviceId: idB }), {});
    expectAnswer('B pulling from A again', await b.call('sync_with_paired_device', { deviceId: idA }), {});
    const held = await expectSameListings(a, b, [ids.passport, ids.dentist, ids.ferns]);
    if (held.facts.filter((f) => f.dispute_group).length !== 2) fail(`facts ${JSON.stringify(held.facts)}`);
  });

  await step('the dispute settled on A is settled on B too', async () => {
    await a.call('resolve_fact_dispute', { keepId: ids.billing });
    // A's rows are the later ones: its pull changes nothing, though the
    // copy's two statuses differ and are counted whichever side won.
    expectAnswer('A pulling from B', await a.call('sync_with_paired_device', { deviceId: idB }), {
      facts_status_changed: 1,
    });
    expectAnswer('B pulling from A', await b.call('sync_with_paired_device', { deviceId: idA }), {
      facts_updated: 2,
      facts_status_changed: 1,
    });
    const held = await expectSameListings(a, b, [ids.passport, ids.dentist, ids.ferns]);
    const group = held.facts.find((f) => f.id === ids.billing).dispute_group;
    const statuses = held.facts.filter((f) => f.dispute_group === group).map((f) => `${f.id === ids.billing}:${f.status}`);
    if (JSON.stringify(statuses.sort()) !== JSON.stringify(['false:rejected', 'true:user_confirmed']))
      fail(`the settled dispute: ${JSON.stringify(held.facts)}`);
  });
  await step('the same records changed on both sides end as the later change everywhere', async () => {
    await sleep(1100);
    await a.call('update_task', { taskId: ids.passport, input: { title: 'Renew the passport', description: 'From A' } });
    await a.tool('save_job_posting', { id: ids.acme, notes: 'from A' });
    await sleep(1100);
    await b.call('delete_fact', { id: ids.forklift });
    await sleep(20);
    await b.call('update_task', { taskId: ids.passport, input: { title: 'Renew the passport', description: 'From B' } });
    await b.tool('save_job_posting', { id: ids.acme, status: 'interviewing' });
    await sleep(20);
    // Restored on A after B deleted it: the later row brings it back on B.
    await a.call('restore_fact', { id: ids.forklift });

    expectAnswer('A pulling from B', await a.call('sync_with_paired_device', { deviceId: idB }), {
      tasks_updated: ['Renew the passport'],
      task_conflicts: [ids.passport],
      postings_updated: 1,
      posting_conflicts: 1,
    });
    expectAnswer('B pulling from A', await b.call('sync_with_paired_device', { deviceId: idA }), { facts_inserted: 1 });
    const held = await expectSameListings(a, b, [ids.passport, ids.dentist, ids.ferns]);
    if (held.tasks.find((t) => t.id === ids.passport).description !== 'From B') fail(`tasks ${JSON.stringify(held.tasks)}`);
    const acme = held.postings.find((p) => p.id === ids.acme);
    if (acme.status !== 'interviewing' || acme.notes !== null) fail(`postings ${JSON.stringify(held.postings)}`);
    if (held.facts.find((f) => f.id === ids.forklift)?.status !== 'inferred') fail(`facts ${JSON.stringify(held.facts)}`);
  });
});
