// The AI tool connector: port, start and stop, network access, pairing code, tool list, retirement.
import { invokeCommand } from './client';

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
  setMcpPort: (port: number, persist = true) => invokeCommand<null>('set_mcp_port', { port, persist }),
  startMcpServer: (persist = true) => invokeCommand<string>('start_mcp_server', { persist }),
  stopMcpServer: (persist = true) => invokeCommand<null>('stop_mcp_server', { persist }),
  restartMcpServer: () => invokeCommand<string>('restart_mcp_server'),
  serveConnectorOffNotice: () => invokeCommand<null>('serve_connector_off_notice'),
  getMcpServerStatus: () => invokeCommand<boolean>('get_mcp_server_status'),
  setMcpLanAccess: (enabled: boolean) => invokeCommand<null>('set_mcp_lan_access', { enabled }),
  getMcpSetupInfo: () => invokeCommand<McpSetupInfo>('get_mcp_setup_info'),
  getMcpPairingCode: () => invokeCommand<string>('get_mcp_pairing_code'),
  regenerateMcpPairingCode: () => invokeCommand<string>('regenerate_mcp_pairing_code'),
  getMcpToolsList: () => invokeCommand<McpTool[]>('get_mcp_tools_list'),
  getRetirementStatus: () => invokeCommand<RetirementStatus>('get_retirement_status'),
};
