// The Activity tab's filter and the one-line form of a connector tool.
import type { McpTool } from '../../api';
import type { AgentLogEntry } from '../../shell/records';

export function filterActivity(entries: readonly AgentLogEntry[], filter: string): AgentLogEntry[] {
  const f = filter.toLowerCase();
  if (f === '') return [...entries];
  return entries.filter((e) => (e.tool ?? '').toLowerCase().includes(f) || (e.agent ?? '').toLowerCase().includes(f));
}

export function toolLine(tool: McpTool): string {
  const required = new Set(tool.inputSchema?.required ?? []);
  const params = Object.keys(tool.inputSchema?.properties ?? {}).map((p) => (required.has(p) ? p : `${p}?`));
  return `${tool.name} (${params.join(', ')}) — ${tool.description ?? ''}`;
}
