// Facts, their review and disputes, and the facts file.
import { invokeCommand } from './client';

export interface FactSource {
  file: string;
  note?: string;
}

export type FactStatus = 'inferred' | 'user_confirmed' | 'rejected';

export interface Fact {
  id: string;
  ref: string;
  domain: string;
  kind: string;
  statement: string;
  fields: Record<string, unknown>;
  do_not_alter: string[];
  tags: string[];
  status: FactStatus;
  version: number;
  sources: FactSource[];
  parent_id: string | null;
  dispute_group: string | null;
  updated_at: string;
  disputed: boolean;
}

// The values an edit sends; the command leaves out what is null.
export interface FactEdits {
  statement: string | null;
  fields: Record<string, unknown> | null;
  tags: string[] | null;
}

export interface FactStatusChange {
  status: string;
  fact: Fact;
}

export type FactMove =
  | { status: 'unchanged'; changed: false; fact: Fact }
  | {
      status: 'recategorized';
      changed: true;
      detached_parent: boolean;
      detached_children: number;
      left_dispute: boolean;
      fact: Fact;
    };

export type FactsFileExport =
  | { status: 'needs_import'; path: string; message: string }
  | { status: 'written'; path: string; facts: number };

export interface FactsFileSummary {
  create: number;
  update: number;
  unchanged: number;
  skipped: number;
  stale: number;
  error: number;
  not_in_file: number;
}

export interface FactsFileItem {
  action: 'create' | 'update' | 'skip' | 'stale' | 'error';
  label: string;
  line: number;
  changes: string[];
  note: string | null;
}

export interface FactsFilePreview {
  digest: string;
  summary: FactsFileSummary;
  note: string;
  items: FactsFileItem[];
}

export interface FactsFileFailure {
  label: string;
  line: number;
  error: string;
}

export interface FactsFileApplied {
  created: number;
  updated: number;
  stale: number;
  error: number;
  failed: FactsFileFailure[];
  refreshed_file: boolean;
}

export interface FactCheckIssue {
  type: string;
  line: number;
  message: string;
  severity: string;
}

// The check of a generated document against the facts (the fields the UI reads).
export interface FactCheck {
  ok: boolean;
  summary: { errors: number; warnings: number };
  issues: FactCheckIssue[];
}

const NO_EDITS: FactEdits = { statement: null, fields: null, tags: null };

export const factsApi = {
  listFacts: () => invokeCommand<Fact[]>('list_facts'),
  listFactDomains: () => invokeCommand<string[]>('list_fact_domains'),
  confirmFact: (id: string, edits: FactEdits = NO_EDITS) =>
    invokeCommand<FactStatusChange & { content_changed: boolean }>('confirm_fact', { id, ...edits }),
  resolveFactDispute: (keepId: string, edits: FactEdits = NO_EDITS) =>
    invokeCommand<FactStatusChange & { rejected_others: number }>('resolve_fact_dispute', { keepId, ...edits }),
  dismissFactDispute: (id: string) => invokeCommand<number>('dismiss_fact_dispute', { id }),
  rejectFact: (id: string) => invokeCommand<FactStatusChange>('reject_fact', { id }),
  restoreFact: (id: string) => invokeCommand<FactStatusChange>('restore_fact', { id }),
  deleteFact: (id: string) => invokeCommand<null>('delete_fact', { id }),
  recategorizeFact: (id: string, domain: string | null, kind: string | null) =>
    invokeCommand<FactMove>('recategorize_fact', { id, domain, kind }),
  checkGeneratedDocument: (filePath: string) => invokeCommand<FactCheck>('check_generated_document', { filePath }),
  factsFileOpen: () => invokeCommand<null>('facts_file_open'),
  factsFilePreview: () => invokeCommand<FactsFilePreview>('facts_file_preview'),
  factsFileExport: (force: boolean) => invokeCommand<FactsFileExport>('facts_file_export', { force }),
  factsFileApply: (digest: string) => invokeCommand<FactsFileApplied>('facts_file_apply', { digest }),
};
