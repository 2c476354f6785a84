// The Connect tab's address choice, the connector URLs for the chosen host and the
// copy-paste configurations built from them.
import type { McpSetupInfo } from '../../api';

export const LOCAL_HOST = '127.0.0.1';

export type AddressKind = 'local' | 'lan' | 'virtual';

export interface AddressChoice {
  host: string;
  label: string;
  group: string;
  kind: AddressKind;
}

export function addressChoices(info: McpSetupInfo | undefined): AddressChoice[] {
  const choices: AddressChoice[] = [
    { host: LOCAL_HOST, label: `${LOCAL_HOST} — This PC (recommended)`, group: 'This computer', kind: 'local' },
  ];
  if (!info?.lan_access) return choices;
  for (const a of info.recommended_lan_ipv4_addresses) {
    choices.push({ host: a.ip, label: `${a.ip} — ${a.interface}`, group: 'LAN — Wi‑Fi / Ethernet', kind: 'lan' });
  }
  for (const a of info.other_ipv4_addresses) {
    choices.push({ host: a.ip, label: `${a.ip} — ${a.interface}`, group: 'Virtual adapters (advanced)', kind: 'virtual' });
  }
  return choices;
}

// A host that is no longer offered falls back to the first choice.
export function chosenAddress(choices: AddressChoice[], host: string): AddressChoice {
  return choices.find((c) => c.host === host) ?? choices[0];
}

export interface EndpointUrls {
  base: string;
  streamable_http: string;
  sse: string;
  legacy_rpc: string;
  health: string;
}

// Another device must present the pairing code; this computer never needs it, and the
// health check never carries it.
export function endpointUrls(host: string, port: number, pairingCode: string | null | undefined): EndpointUrls {
  const base = `http://${host}:${port}`;
  const suffix = host !== LOCAL_HOST && pairingCode ? `?pairing_code=${encodeURIComponent(pairingCode)}` : '';
  return {
    base,
    streamable_http: `${base}/mcp${suffix}`,
    sse: `${base}/sse${suffix}`,
    legacy_rpc: `${base}/rpc${suffix}`,
    health: `${base}/health`,
  };
}

export interface ConfigBlock {
  title: string;
  description: string;
  path?: string;
  text: string;
  notes: string[];
}

export function configBlocks(urls: EndpointUrls, host: string, windows: boolean): ConfigBlock[] {
  const local = host === LOCAL_HOST;
  const cursorPath = windows ? '%USERPROFILE%\\.cursor\\mcp.json' : '~/.cursor/mcp.json';
  // The files this program writes when it connects an app itself.
  const claudePath = windows ? '%APPDATA%\\Claude\\claude_desktop_config.json' : '~/.config/Claude/claude_desktop_config.json';
  const json = (value: unknown) => JSON.stringify(value, null, 2);
  const bridge = json({ mcpServers: { 'velmorant-drive': { command: 'npx', args: ['-y', 'mcp-remote@0.8.1', urls.sse] } } });
  return [
    {
      title: 'Cursor — Streamable HTTP',
      description:
        'Best option for Cursor. Add this to Cursor\'s config file, fully quit Cursor, then re-open and enable the server under Settings → Tools & MCP.',
      path: cursorPath,
      text: json({ mcpServers: { 'velmorant-drive': { url: urls.streamable_http } } }),
      notes: [
        local
          ? 'Recommended when Cursor runs on this PC.'
          : 'Use when Cursor on another machine points at this Velmorant instance.',
        'Debug connection issues: Cursor → Output → MCP Logs',
      ],
    },
    {
      title: 'Claude Desktop — stdio bridge',
      description:
        'Claude Desktop can\'t connect to a URL directly — the mcp-remote bridge connects it to Velmorant\'s server instead.',
      path: claudePath,
      text: bridge,
      notes: ['Requires Node.js / npx on your PATH', 'Fully quit and restart Claude Desktop after editing the config'],
    },
    {
      title: 'Cursor fallback — mcp-remote bridge',
      description: 'Use if direct Streamable HTTP URL connection fails in Cursor.',
      path: cursorPath,
      text: bridge,
      notes: [],
    },
    {
      title: 'Hermes / SSE clients',
      description:
        'Connect to the SSE URL below. The server assigns a session and routes tool calls over HTTP.',
      text: `SSE URL: ${urls.sse}\n\nLegacy JSON-RPC POST: ${urls.legacy_rpc}`,
      notes: [
        local
          ? 'For LAN/mobile clients, switch the address selector to your Wi‑Fi IP.'
          : 'The other device must be on the same LAN (or VPN) as this PC.',
      ],
    },
    {
      title: 'ChatGPT desktop',
      description:
        'ChatGPT desktop shares its config with the Codex CLI and IDE extension. Add this table to the file, then fully quit and reopen ChatGPT — it only reads the file at startup.',
      path: '~/.codex/config.toml',
      text: `[mcp_servers.velmorant-drive]\nurl = "${urls.streamable_http}"`,
      notes: [`Equivalent CLI command: codex mcp add velmorant-drive --url ${urls.streamable_http}`],
    },
  ];
}
