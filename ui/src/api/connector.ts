// The AI tool connector: port, start and stop, network access, pairing code, tool list, retirement.
import { call } from './client';

export interface LanAddress {
  ip: string;
  interface: string;
}

export interface McpEndpointUrls {
  streamable_http: string;
  sse: string;
  legacy_rpc: string;
  health: string;
}

export interface McpSetupInfo {
  port: number;
  hostname: string;
  localhost_base: string;
  recommended_lan_ipv4_addresses: LanAddress[];
  other_ipv4_addresses: LanAddress[];
  lan_ipv4_addresses: string[];
  primary_lan_ipv4: string | null;
  localhost_endpoints: McpEndpointUrls;
  lan_endpoints: McpEndpointUrls | null;
  lan_access: boolean;
}

export interface McpTool {
  name: string;
  description?: string;
  inputSchema?: { properties?: Record<string, unknown>; required?: string[] };
  outputSchema?: unknown;
}

export interface RetirementStatus {
  retired?: { reason?: string; message?: string } | null;
  expires_on?: string | null;
  days_left?: number | null;
  expiry_warning?: boolean;
}

export const connectorApi = {
  setMcpPort: (port: number, persist = true) => call<null>('set_mcp_port', { port, persist }),
  startMcpServer: (persist = true) => call<string>('start_mcp_server', { persist }),
  stopMcpServer: (persist = true) => call<null>('stop_mcp_server', { persist }),
  restartMcpServer: () => call<string>('restart_mcp_server'),
  serveConnectorOffNotice: () => call<null>('serve_connector_off_notice'),
  getMcpServerStatus: () => call<boolean>('get_mcp_server_status'),
  setMcpLanAccess: (enabled: boolean) => call<null>('set_mcp_lan_access', { enabled }),
  getMcpSetupInfo: () => call<McpSetupInfo>('get_mcp_setup_info'),
  getMcpPairingCode: () => call<string>('get_mcp_pairing_code'),
  regenerateMcpPairingCode: () => call<string>('regenerate_mcp_pairing_code'),
  getMcpToolsList: () => call<McpTool[]>('get_mcp_tools_list'),
  getRetirementStatus: () => call<RetirementStatus>('get_retirement_status'),
};
