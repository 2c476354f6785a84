// The Knowledge Graph page against the real program: with one file indexed,
// the profile, linked only to that document, is listed among the items
// without relationships and opens from there; an agent granted full access
// adds entities and relationships over the connector; they are drawn
// on the page (a name holding markup stays text); the user clicks a node,
// merges a duplicate into its original, deletes another item and a
// relationship, renames one; the agent's get_entity then sees the result.
// Drives Debian's chromium through playwright-core.
//
//   node tests/e2e/knowledge_graph.e2e.mjs <path to velmorant-rozor> [<screenshot folder>]
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { connectAgent, fail, invokeInPage, runInBrowser, step, waitFor } from './program.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmorant-rozor');
const shots = path.resolve(process.argv[3] ?? 'build/e2e-screenshots/knowledge-graph');
const MARKUP_NAME = '<img src=x onerror="window.__injected=1">Zed';

// The drawing's cytoscape instance, from its container.
const drawnLabels = (page) =>
  page.evaluate(() => {
    const cy = document.querySelector('[data-testid="graph-canvas"]')?._cyreg?.cy;
    return cy ? cy.nodes().map((n) => n.data('label')) : [];
  });

// Clicks the drawn node of `entityId` where it is on screen, as a user would,
// until the page has selected it: a refetch can redraw the graph between
// reading the node's place and the click (a busy machine makes that likely),
// and then the click lands where the node no longer is.
async function clickNode(page, entityId) {
  for (let attempt = 0; attempt < 20; ++attempt) {
    const point = await page.evaluate((id) => {
      const container = document.querySelector('[data-testid="graph-canvas"]');
      const cy = container._cyreg.cy;
      const node = cy.getElementById(id);
      if (node.empty()) return null;
      cy.center(node);
      const box = container.getBoundingClientRect();
      const at = node.renderedPosition();
      return { x: box.left + at.x, y: box.top + at.y };
    }, entityId);
    if (!point) fail(`${entityId} is not drawn`);
    await page.mouse.click(point.x, point.y);
    const selected = await page
      .waitForFunction(
        (id) => document.querySelector('[data-testid="graph-canvas"]')?._cyreg?.cy?.getElementById(id).selected(),
        entityId,
        { timeout: 5_000 },
      )
      .then(() => true, () => false);
    if (selected) return;
    process.stdout.write(`(${entityId} not selected by the click, clicking again) `);
  }
  fail(`${entityId} was never selected by a click`);
}

await runInBrowser(binary, shots, {
  before: (root) => {
    const dirs = { dbFolder: path.join(root, 'db'), vault: path.join(root, 'vault') };
    for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dirs.vault, 'groceries.md'), '# groceries\n\nmilk, eggs and bread for the week.\n');
    return dirs;
  },
  run: async ({ page, dbFolder, vault }) => {
    let callTool;
    const tool = async (name, args) => {
      const { reply, text } = await callTool(name, args);
      if (reply.error || reply.result?.isError) fail(`${name} failed: ${text}`);
      return reply.result.structuredContent;
    };

    await step('first-run setup ends on the Dashboard', async () => {
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByTestId('setup-db').fill(dbFolder);
      await page.getByTestId('setup-files').fill(vault);
      await page.getByRole('button', { name: 'Save & Initialize Engine' }).click();
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    });

    await step('the profile of a vault with an indexed file opens from the list of items without relationships', async () => {
      // Indexing links the profile to the file's document, which the page neither draws nor counts.
      await waitFor(
        'the indexed file linked to the profile',
        async () => {
          const reply = await invokeInPage(page, 'get_knowledge_graph_data');
          return reply.ok && reply.value.some((t) => t.subject_id === 'profile-default' && t.predicate === 'ATTENDED');
        },
        90_000,
      );
      await page.getByRole('link', { name: '✱ Knowledge Graph' }).click();
      await page.getByRole('heading', { name: 'No relationships to display' }).waitFor();
      const strip = await page.getByTestId('graph-health').innerText();
      if (!/^1\s*Items\s*0\s*Relationships\s/.test(strip)) fail(`health strip: ${strip}`);
      const list = page.getByTestId('graph-orphans');
      await list.getByRole('heading', { name: 'Items with no relationships (1)' }).waitFor();
      await list.getByRole('button', { name: 'My Profile' }).click();
      const panel = page.getByTestId('entity-panel');
      await panel.getByRole('heading', { name: 'My Profile' }).waitFor();
      await panel.getByText('No relationships recorded for this item.').waitFor();
      await page.screenshot({ path: path.join(shots, 'profile-from-list.png') });
      await panel.getByTitle('Close').click();
    });

    await step('an agent granted full access adds entities and relationships', async () => {
      callTool = await connectAgent('graph-agent');
      const refused = await callTool('get_entity', { entity_id: 'ann-lee' });
      if (!refused.text.includes('Access denied')) fail(`a new agent was not refused: ${refused.text}`);
      await page.getByRole('link', { name: '☺ Agents' }).click();
      await page.getByRole('tab', { name: 'Access' }).click();
      const row = page.getByTestId('agent-row-graph-agent');
      await row.getByRole('checkbox', { name: 'Full Read/Write for graph-agent' }).check();
      await row.getByText('Pending approval').waitFor({ state: 'detached' });

      await tool('upsert_entity', { entity_id: 'ann-lee', entity_type: 'Person', display_name: 'Ann Lee' });
      const added = await tool('batch_upsert_entities', {
        entities: [
          { entity_id: 'ann-lee-dup', entity_type: 'Person', display_name: 'Ann Lee (duplicate)' },
          { entity_id: 'acme', entity_type: 'Organization', display_name: 'Acme Robotics' },
          { entity_id: 'old-project', entity_type: 'Project', display_name: 'Old Project' },
          { entity_id: 'zed', entity_type: 'Person', display_name: MARKUP_NAME },
        ],
      });
      if (added.created !== 4) fail(`batch_upsert_entities: ${JSON.stringify(added)}`);
      await tool('batch_add_relationships', {
        relationships: [
          { subject: 'ann-lee', predicate: 'WORKS_AT', object: 'acme' },
          { subject: 'ann-lee-dup', predicate: 'FOUNDED', object: 'acme' },
          { subject: 'ann-lee-dup', predicate: 'LEADS', object: 'old-project' },
          { subject: 'old-project', predicate: 'FUNDED_BY', object: 'acme' },
          { subject: 'zed', predicate: 'KNOWS', object: 'ann-lee' },
        ],
      });
    });

    await step('they are drawn on the Knowledge Graph page, names as text', async () => {
      await page.getByRole('link', { name: '✱ Knowledge Graph' }).click();
      await page.getByRole('heading', { name: 'Knowledge Graph' }).waitFor();
      const labels = await waitFor('five drawn nodes', async () => {
        const l = await drawnLabels(page);
        return l.length === 5 ? l : null;
      });
      for (const name of ['Ann Lee (duplicate)', 'Acme Robotics', 'Old Project'])
        if (!labels.some((l) => l.startsWith(`${name}\n`))) fail(`${name} is not drawn: ${labels.join(' | ')}`);
      // upsert_entity marks what an agent made: the agent mark sits before its type.
      if (!labels.includes('Ann Lee\n✦ Person')) fail(`labels: ${labels.join(' | ')}`);
      // The profile entity is an item too.
      // Layered from left to right: every relationship points rightwards, and the view never
      // zooms out below 0.6.
      const layout = await page.evaluate(() => {
        const cy = document.querySelector('[data-testid="graph-canvas"]')._cyreg.cy;
        return {
          rightwards: cy.edges().every((e) => e.source().position('x') < e.target().position('x')),
          minZoom: cy.minZoom(),
        };
      });
      if (!layout.rightwards || layout.minZoom !== 0.6) fail(`layout: ${JSON.stringify(layout)}`);
      const strip = await page.getByTestId('graph-health').innerText();
      if (!/6\s*Items\s*5\s*Relationships/.test(strip)) fail(`health strip: ${strip}`);
      await page.screenshot({ path: path.join(shots, 'graph.png') });

      await clickNode(page, 'zed');
      const panel = page.getByTestId('entity-panel');
      await panel.getByRole('heading', { name: MARKUP_NAME }).waitFor();
      if (await page.evaluate(() => window.__injected === 1 || !!document.querySelector('img[src="x"]')))
        fail('an entity name became markup');
      await panel.getByTitle('Close').click();
    });

    await step('the user merges the duplicate into the original', async () => {
      // With only people shown, the duplicate's links to an organisation and a project are hidden:
      // it is listed among the items without relationships, and the merge still says what moves.
      const personChip = page.locator('.graph-chips').first().getByRole('button', { name: 'Person', exact: true });
      await personChip.click();
      await page.getByTestId('graph-orphans').getByRole('button', { name: 'Ann Lee (duplicate)' }).click();
      const panel = page.getByTestId('entity-panel');
      await panel.getByRole('heading', { name: 'Ann Lee (duplicate)' }).waitFor();
      await panel.getByText('No relationships recorded for this item.').waitFor();
      await panel.getByRole('button', { name: 'Merge into…' }).click();
      await panel.getByPlaceholder('Find an item by name, id or type').fill('ann-lee');
      await panel.getByRole('button', { name: 'Ann Lee', exact: true }).click();
      const question = page.getByRole('dialog', { name: 'Merge items?' });
      await question
        .getByText(
          '“Ann Lee (duplicate)” will be merged into “Ann Lee”: its 2 relationships move to “Ann Lee” and “Ann Lee (duplicate)” is removed. This cannot be undone.',
        )
        .waitFor();
      await question.getByRole('button', { name: 'Merge' }).click();
      await page.getByText('Merged “Ann Lee (duplicate)” into “Ann Lee” (2 relationships moved).').waitFor();
      await personChip.click();
      await waitFor('the merged drawing', async () => (await drawnLabels(page)).length === 4);
      // The panel moves to the item that was merged into, now holding the duplicate's relationships.
      await panel.getByRole('heading', { name: 'Ann Lee', exact: true }).waitFor();
      await panel.getByText('Relationships (4)').waitFor();
    });

    await step('the user deletes an item with its relationships', async () => {
      await clickNode(page, 'old-project');
      const panel = page.getByTestId('entity-panel');
      await panel.getByRole('button', { name: 'Delete' }).click();
      const question = page.getByRole('dialog', { name: 'Delete item?' });
      await question.getByText('“Old Project” and its 2 relationships will be removed. This cannot be undone.').waitFor();
      await question.getByRole('button', { name: 'Delete' }).click();
      await page.getByText('Deleted “Old Project”.').waitFor();
      const labels = await waitFor('the drawing without Old Project', async () => {
        const l = await drawnLabels(page);
        return l.length === 3 ? l : null;
      });
      if (labels.some((l) => l.startsWith('Old Project'))) fail('Old Project is still drawn');
      await page.screenshot({ path: path.join(shots, 'after-edits.png') });
    });

    await step('the user deletes a relationship; its item joins those without any', async () => {
      await clickNode(page, 'zed');
      const panel = page.getByTestId('entity-panel');
      await panel.getByText('Relationships (1)').waitFor();
      await panel.getByTitle('Delete relationship').click();
      await page.getByRole('dialog', { name: 'Delete relationship?' }).getByRole('button', { name: 'Delete' }).click();
      await page.getByText('Relationship deleted.').waitFor();
      await panel.getByText('No relationships recorded for this item.').waitFor();
      await page.getByTestId('graph-orphans').getByRole('button', { name: MARKUP_NAME }).waitFor();
      await waitFor('the drawing without zed', async () => (await drawnLabels(page)).length === 2);
    });

    await step('the user renames an item', async () => {
      await clickNode(page, 'acme');
      const panel = page.getByTestId('entity-panel');
      await panel.getByRole('button', { name: 'Edit' }).click();
      await panel.getByLabel('Name').fill('Acme Robotics Ltd');
      await panel.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Item updated.').waitFor();
      await panel.getByRole('heading', { name: 'Acme Robotics Ltd' }).waitFor();
      await waitFor('the renamed node', async () =>
        (await drawnLabels(page)).includes('Acme Robotics Ltd\nOrganization'),
      );
    });

    await step('get_entity shows the result to the agent', async () => {
      const acme = await tool('get_entity', { entity_id: 'acme' });
      if (acme.display_name !== 'Acme Robotics Ltd') fail(`acme: ${JSON.stringify(acme)}`);
      const ann = await tool('get_entity', { entity_id: 'ann-lee' });
      if (ann.found !== true || ann.display_name !== 'Ann Lee') fail(`ann-lee: ${JSON.stringify(ann)}`);
      for (const gone of ['ann-lee-dup', 'old-project']) {
        const answer = await tool('get_entity', { entity_id: gone });
        if (answer.found !== false) fail(`${gone} still exists: ${JSON.stringify(answer)}`);
      }
      // The duplicate's relationships now belong to the original.
      const { reply } = await callTool('query_knowledge_graph', { subject: 'ann-lee' });
      const text = JSON.stringify(reply);
      if (!text.includes('FOUNDED') || text.includes('LEADS')) fail(`ann-lee's relationships: ${text}`);
    });
  },
});
