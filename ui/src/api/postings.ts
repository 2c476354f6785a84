// Job postings and the documents linked to them.
import { invokeCommand } from './client';

export type PostingStatus = 'saved' | 'applied' | 'interviewing' | 'offer' | 'rejected' | 'withdrawn';

export interface PostingDocument {
  file: string;
  document_type: string | null;
  fact_refs: string[];
  linked_at: string | null;
}

export interface JobPosting {
  id: string;
  company: string;
  title: string;
  url: string | null;
  status: PostingStatus;
  notes: string | null;
  has_text: boolean;
  text_chars: number;
  created_by: string | null;
  created_at: string | null;
  updated_at: string | null;
  applied_at: string | null;
  documents: PostingDocument[];
  // Only when the posting is read one at a time.
  text?: string | null;
  text_is_untrusted?: boolean;
}

export interface JobPostingInput {
  id?: string | null;
  company?: string;
  title?: string;
  url?: string | null;
  text?: string | null;
  notes?: string | null;
  status?: string | null;
}

export type PostingSaveResult = Record<string, unknown>;

export const postingsApi = {
  listJobPostings: () => invokeCommand<JobPosting[]>('list_job_postings'),
  getJobPosting: (id: string) => invokeCommand<JobPosting>('get_job_posting', { id }),
  saveJobPosting: (input: JobPostingInput) => invokeCommand<PostingSaveResult>('save_job_posting', { input }),
  deleteJobPosting: (id: string) => invokeCommand<null>('delete_job_posting', { id }),
  unlinkPostingDocument: (postingId: string, filePath: string) =>
    invokeCommand<null>('unlink_posting_document', { postingId, filePath }),
};
