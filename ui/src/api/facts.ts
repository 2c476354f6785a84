// Facts, their review and disputes, and the facts file.
import { call } from './client';

export interface Fact {
  id: string;
  domain: string;
  kind: string;
  statement: string;
  fields: Record<string, unknown>;
  tags: string[];
  sources: unknown[];
  status: string;
  version: number;
  parent_id: string | null;
  dispute_group: string | null;
  updated_at: string;
  disputed: boolean;
}

export interface FactEdits {
  statement: string | null;
  fields: unknown;
  tags: string[] | null;
}

export interface FactStatusChange {
  status: string;
  fact: Fact;
}

export type FactsFileExport =
  | { status: 'needs_import'; path: string; message: string }
  | { status: 'written'; path: string; facts: number };

export interface FactsFilePreview {
  digest: string;
  summary: unknown;
  note: unknown;
  items: unknown[];
}

export interface FactsFileApplied {
  created: number;
  updated: number;
  stale: number;
  errors: unknown[];
  failed: number;
  refreshed_file: boolean;
}

export type FactCheck = Record<string, unknown>;

export const factsApi = {
  listFacts: () => call<Fact[]>('list_facts'),
  listFactDomains: () => call<string[]>('list_fact_domains'),
  confirmFact: (id: string, edits?: FactEdits) =>
    call<FactStatusChange & { content_changed: boolean }>('confirm_fact', edits ? { id, ...edits } : { id }),
  resolveFactDispute: (keepId: string, edits?: FactEdits) =>
    call<FactStatusChange & { rejected_others: number }>(
      'resolve_fact_dispute',
      edits ? { keepId, ...edits } : { keepId },
    ),
  dismissFactDispute: (id: string) => call<number>('dismiss_fact_dispute', { id }),
  rejectFact: (id: string) => call<FactStatusChange>('reject_fact', { id }),
  restoreFact: (id: string) => call<FactStatusChange>('restore_fact', { id }),
  deleteFact: (id: string) => call<null>('delete_fact', { id }),
  recategorizeFact: (id: string, domain: string | null, kind: string | null) =>
    call<{ status: 'unchanged' | 'recategorized' }>('recategorize_fact', { id, domain, kind }),
  checkGeneratedDocument: (filePath: string) => call<FactCheck>('check_generated_document', { filePath }),
  factsFileOpen: () => call<null>('facts_file_open'),
  factsFilePreview: () => call<FactsFilePreview>('facts_file_preview'),
  factsFileExport: (force: boolean) => call<FactsFileExport>('facts_file_export', { force }),
  factsFileApply: (digest: string) => call<FactsFileApplied>('facts_file_apply', { digest }),
};
