// The knowledge graph, the user's profile and the timeline.
import { invokeCommand } from './client';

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

// merge_entities: "merged" with the counts, or "error" with a message (a missing entity, the same
// entity twice).
export interface MergeResult {
  status: 'merged' | 'error';
  message?: string;
  source_entity_id?: string;
  target_entity_id?: string;
  relationships_migrated?: number;
}

// delete_entity: "would_delete" (dry run), "deleted" or "not_found".
export interface DeleteEntityResult {
  status: 'would_delete' | 'deleted' | 'not_found';
  entity_id: string;
  entity_type?: string;
  display_name?: string;
  relationships_removed?: number;
  embeddings_removed?: number;
  message?: string;
}

export interface DeleteRelationshipResult {
  status: 'deleted' | 'not_found';
  triple_id: string;
  message?: string;
}

export const graphApi = {
  getEntities: () => invokeCommand<Entity[]>('get_entities'),
  getKnowledgeGraphData: () => invokeCommand<Triple[]>('get_knowledge_graph_data'),
  getGraphHealth: () => invokeCommand<GraphHealth>('get_graph_health'),
  getProfileSummary: () => invokeCommand<ProfileSummary>('get_profile_summary'),
  getTimelineEvents: () => invokeCommand<TimelineEvent[]>('get_timeline_events'),
  appendDailyLog: (text: string) => invokeCommand<string>('append_daily_log', { text }),
  updateEntity: (entityId: string, entityType: string, displayName: string) =>
    invokeCommand<Entity>('update_entity', { entityId, entityType, displayName }),
  mergeEntities: (sourceId: string, targetId: string) => invokeCommand<MergeResult>('merge_entities', { sourceId, targetId }),
  deleteEntity: (entityId: string, dryRun: boolean) =>
    invokeCommand<DeleteEntityResult>('delete_entity', { entityId, dryRun }),
  deleteRelationship: (tripleId: string) => invokeCommand<DeleteRelationshipResult>('delete_relationship', { tripleId }),
};
