// The knowledge graph, the user's profile and the timeline.
import { call } from './client';

export interface Entity {
  entity_id: string;
  entity_type: string;
  display_name: string;
  metadata?: unknown;
}

// A key is left out when its column could not be read.
export interface Triple {
  triple_id?: string;
  subject_id?: string;
  predicate?: string;
  object_id?: string;
  confidence_score?: number;
}

export type GraphHealth = Record<string, unknown>;

export interface TimelineEvent {
  timestamp?: string;
  type?: string;
  event_type?: string;
  content?: string;
}

export interface ProfileSummary {
  display_name?: string;
  metadata?: Record<string, unknown> | null;
}

export const graphApi = {
  getEntities: () => call<Entity[]>('get_entities'),
  getKnowledgeGraphData: () => call<Triple[]>('get_knowledge_graph_data'),
  getGraphHealth: () => call<GraphHealth>('get_graph_health'),
  getProfileSummary: () => call<ProfileSummary>('get_profile_summary'),
  getTimelineEvents: () => call<TimelineEvent[]>('get_timeline_events'),
  appendDailyLog: (text: string) => call<string>('append_daily_log', { text }),
};
