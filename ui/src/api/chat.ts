// The message board shared by the user ("human") and the agents.
import { invokeCommand } from './client';

export interface ChatMessage {
  id: string;
  agent_id: string;
  body: string;
  reply_to?: string | null;
  created_at: string;
}

// Times are UTC written without a zone.
export interface ChatReceipt {
  agent_id: string;
  delivered_at: string;
  acked_at: string | null;
  delivery_count: number;
}

export const chatApi = {
  postChatMessageAsHuman: (body: string, replyTo: string | null = null) =>
    invokeCommand<ChatMessage>('post_chat_message_as_human', { body, replyTo }),
  getChatMessages: (limit = 50, before: string | null = null) =>
    invokeCommand<ChatMessage[]>('list_chat_messages', { limit, before }),
  getChatReceipts: (messageIds: string[]) =>
    invokeCommand<Record<string, ChatReceipt[]>>('get_chat_receipts', { messageIds }),
};
