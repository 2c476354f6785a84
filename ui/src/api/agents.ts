// Agents: the desktop apps that can be connected, access scopes, tokens and access requests.
import { invokeCommand } from './client';

export interface DetectedAgent {
  id: string;
  display_name: string;
  config_path: string;
  detected: boolean;
  already_connected: boolean;
  restartable_without_quitting: boolean;
}

export interface AccessScope {
  agent_id: string;
  profile_scope: boolean;
  communication_scope: boolean;
  full_rw_scope: boolean;
  granted_at: string;
  last_seen_ip: string | null;
  last_seen_at: string | null;
  auto_granted: boolean;
}

export interface ListedAccessScope extends AccessScope {
  fact_domains: string[];
  token_protected: boolean;
}

export interface AgentToken {
  token_id: string;
  agent_id: string;
  label: string | null;
  created_at: string;
  last_used_at: string | null;
  revoked_at: string | null;
}

export interface AccessRequest {
  id: string;
  agent_id: string;
  kind?: string;
  target?: string | null;
  needs_domain?: boolean;
  tool?: string | null;
  attempts?: number;
  first_seen?: string;
  last_seen?: string;
}

export interface AccessApproval {
  status: 'approved';
  agent_id: string;
  granted: string;
}

export const agentsApi = {
  detectInstalledAgents: () => invokeCommand<DetectedAgent[]>('detect_installed_agents'),
  connectAgent: (agentId: string, streamableHttpUrl: string, sseUrl: string) =>
    invokeCommand<string>('connect_agent', { agentId, streamableHttpUrl, sseUrl }),
  reopenAgent: (agentId: string) => invokeCommand<null>('reopen_agent', { agentId }),
  getAgentEverConnected: () => invokeCommand<boolean>('get_agent_ever_connected'),
  getAgentScopes: () => invokeCommand<ListedAccessScope[]>('list_agent_scopes'),
  updateAgentScope: (agentId: string, profileScope: boolean, communicationScope: boolean, fullRwScope: boolean) =>
    invokeCommand<AccessScope>('update_agent_scope', { agentId, profileScope, communicationScope, fullRwScope }),
  deleteAgentScope: (agentId: string) => invokeCommand<null>('delete_agent_scope', { agentId }),
  setAgentFactDomains: (agentId: string, domains: string[]) =>
    invokeCommand<string[]>('set_agent_fact_domains', { agentId, domains }),
  createAgentToken: (agentId: string, label: string | null = null) =>
    invokeCommand<string>('create_agent_token', { agentId, label }),
  getAgentTokens: () => invokeCommand<AgentToken[]>('list_agent_tokens'),
  revokeAgentToken: (tokenId: string) => invokeCommand<null>('revoke_agent_token', { tokenId }),
  listAccessRequests: () => invokeCommand<AccessRequest[]>('list_access_requests'),
  approveAccessRequest: (id: string, domain: string | null) =>
    invokeCommand<AccessApproval>('approve_access_request', { id, domain }),
  denyAccessRequest: (id: string) => invokeCommand<null>('deny_access_request', { id }),
};
