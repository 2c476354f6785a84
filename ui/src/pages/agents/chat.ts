// What the Chat tab shows: the merged message list, whether older pages remain, and the
// marks under the user's messages.
import type { ChatMessage, ChatReceipt } from '../../api';
import { localDateTime } from '../../shell/time';

export const PAGE_SIZE = 50;

// The union of every source without repeated ids, oldest first (created_at compared as text).
// Each source lists newest first, so within one second a source's own order decides.
export function mergeMessages(...sources: readonly (readonly ChatMessage[])[]): ChatMessage[] {
  const byId = new Map<string, ChatMessage>();
  for (const list of sources) for (const m of [...list].reverse()) if (!byId.has(m.id)) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0));
}

// Older pages are asked one message longer than a page, so a full page plus one shows more remain.
export function moreAfterFirstRead(count: number): boolean {
  return count >= PAGE_SIZE;
}

export function moreAfterOlderPage(count: number): boolean {
  return count > PAGE_SIZE;
}

// Receipt times are UTC written without a zone.
export interface ReceiptMark {
  agent: string;
  text: string;
  acknowledged: boolean;
  tooltip: string;
}

export function receiptMark(r: ChatReceipt): ReceiptMark {
  if (r.acked_at) {
    return {
      agent: r.agent_id,
      text: 'acknowledged',
      acknowledged: true,
      tooltip: `Acknowledged ${localDateTime(r.acked_at)}`,
    };
  }
  return {
    agent: r.agent_id,
    text: 'shown, not acknowledged',
    acknowledged: false,
    tooltip: `Shown ${r.delivery_count} time(s), last first at ${localDateTime(r.delivered_at)}; not acknowledged`,
  };
}
