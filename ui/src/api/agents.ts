// Agents: the desktop apps that can be connected, access scopes, tokens and access requests.
import { call } from './client';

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
  detectInstalledAgents: () => call<DetectedAgent[]>('detect_installed_agents'),
  connectAgent: (agentId: string, streamableHttpUrl: string, sseUrl: string) =>
    call<string>('connect_agent', { agentId, streamableHttpUrl, sseUrl }),
  reopenAgent: (agentId: string) => call<null>('reopen_agent', { agentId }),
  getAgentEverConnected: () => call<boolean>('get_agent_ever_connected'),
  getAgentScopes: () => call<ListedAccessScope[]>('list_agent_scopes'),
  updateAgentScope: (agentId: string, profileScope: boolean, communicationScope: boolean, fullRwScope: boolean) =>
    call<AccessScope>('update_agent_scope', { agentId, profileScope, communicationScope, fullRwScope }),
  deleteAgentScope: (agentId: string) => call<null>('delete_agent_scope', { agentId }),
  setAgentFactDomains: (agentId: string, domains: string[]) =>
    call<string[]>('set_agent_fact_domains', { agentId, domains }),
  createAgentToken: (agentId: string, label: string | null = null) =>
    call<string>('create_agent_token', { agentId, label }),
  getAgentTokens: () => call<AgentToken[]>('list_agent_tokens'),
  revokeAgentToken: (tokenId: string) => call<null>('revoke_agent_token', { tokenId }),
  listAccessRequests: () => call<AccessRequest[]>('list_access_requests'),
  approveAccessRequest: (id: string, domain: string | null) =>
    call<AccessApproval>('approve_access_request', { id, domain }),
  denyAccessRequest: (id: string) => call<null>('deny_access_request', { id }),
};
