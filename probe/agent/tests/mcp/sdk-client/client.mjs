// Drives `tolvaran-agent mcp` over stdio with the protocol's own client library: connects,
// lists the tools, pings, calls a tool with an argument it does not take and calls the reading
// tools, `status` first, and the acting one, on a computer with no history and no running agent.
//
//   node client.mjs AGENT STATE_DIR
//
// Prints what failed and ends with status 1, or ends with status 0.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [agent, stateDir] = process.argv.slice(2);
if (!agent || !stateDir) {
  console.error('usage: node client.mjs AGENT STATE_DIR');
  process.exit(2);
}

const transport = new StdioClientTransport({ command: agent, args: ['mcp', '--state-dir', stateDir], stderr: 'inherit' });
const client = new Client({ name: 'sdk-client-test', version: '1.0.0' });

try {
  await client.connect(transport);
  const server = client.getServerVersion();
  assert.equal(server.name, 'tolvaran');
  assert.ok(client.getInstructions().startsWith('Tolvaran measures this computer'));

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ['status', 'history', 'events', 'speed_checks', 'report', 'run_speed_check'],
  );
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object');
    assert.equal(tool.annotations.readOnlyHint, tool.name !== 'run_speed_check');
  }

  assert.deepEqual(await client.ping(), {});

  const refused = await client.callTool({ name: 'history', arguments: { zz: 1, aa: 2 } });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [
    { type: 'text', text: 'history takes no argument "aa"; it takes bucket, from, span, to.' },
  ]);

  // With no history the reading tools still answer, each with its own JSON object.
  const status = await client.callTool({ name: 'status', arguments: {} });
  assert.equal(status.isError ?? false, false, JSON.stringify(status.content));
  const now = JSON.parse(status.content[0].text);
  assert.ok(now.reading.startsWith('No live reading:'), now.reading);
  assert.deepEqual(Object.keys(now.versions), ['this_program']);
  assert.equal(typeof now.apps_last_hour.reads, 'string');
  const report = await client.callTool({ name: 'report', arguments: { hours: 6, include_figures: true } });
  assert.equal(report.isError ?? false, false, JSON.stringify(report.content));
  const summary = JSON.parse(report.content[0].text);
  assert.equal(summary.hours, 6);
  assert.deepEqual(summary.networks, []);
  const history = await client.callTool({ name: 'history', arguments: { span: '3h' } });
  assert.equal(history.isError ?? false, false, JSON.stringify(history.content));
  assert.equal(JSON.parse(history.content[0].text).bucket, '1m');
  const events = await client.callTool({ name: 'events', arguments: { kinds: ['outage'] } });
  assert.equal(events.isError ?? false, false, JSON.stringify(events.content));
  assert.equal(JSON.parse(events.content[0].text).found, 0);
  const checks = await client.callTool({ name: 'speed_checks', arguments: { span: '2d' } });
  assert.equal(checks.isError ?? false, false, JSON.stringify(checks.content));
  const listed = JSON.parse(checks.content[0].text);
  assert.equal(listed.total, 0);
  assert.deepEqual(listed.checks, []);

  // With no agent running the acting tool asks nothing and says so.
  const run = await client.callTool({ name: 'run_speed_check', arguments: {} });
  assert.equal(run.isError, true);
  assert.deepEqual(run.content, [
    {
      type: 'text',
      text: 'Tolvaran is not running on this computer, so it cannot run a check now. Start it, then ask again.',
    },
  ]);

  await client.close();
  console.log('sdk client: every check passed');
} catch (e) {
  console.error(`sdk client: ${e.stack ?? e}`);
  await client.close().catch(() => {});
  process.exit(1);
}
