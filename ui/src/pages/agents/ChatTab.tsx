// The Chat tab: the message board shared by the user and every agent, live, with the marks of
// who has been shown and who has confirmed each of the user's messages.
import { useEffect, useRef, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { api, type ChatMessage } from '../../api';
import { keys } from '../../shell/cache';
import { store, useAppState } from '../../shell/store';
import { ChatMessageView } from './ChatMessageView';
import { mergeMessages, moreAfterFirstRead, moreAfterOlderPage, PAGE_SIZE } from './chat';
import { errorText } from '../../ipc';

// Within this distance of the bottom the list follows new messages.
const FOLLOW_PX = 48;

export function ChatTab() {
  const first = useQuery({ queryKey: keys.chatMessages(PAGE_SIZE), queryFn: () => api.getChatMessages(PAGE_SIZE, null) });
  const live = useAppState((s) => s.liveChat);
  const [older, setOlder] = useState<ChatMessage[]>([]);
  const [lastOlderCount, setLastOlderCount] = useState<number | null>(null);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const following = useRef(true);

  const messages = mergeMessages(first.data ?? [], live, older);
  const humanIds = messages.filter((m) => m.agent_id === 'human').map((m) => m.id);
  const receipts = useQuery({
    queryKey: keys.chatReceipts(humanIds),
    queryFn: () => api.getChatReceipts(humanIds),
    enabled: humanIds.length > 0,
  });
  const more =
    lastOlderCount === null ? moreAfterFirstRead(first.data?.length ?? 0) : moreAfterOlderPage(lastOlderCount);

  const toBottom = () => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  useEffect(() => {
    if (following.current) toBottom();
  }, [messages.length, receipts.data]);

  const loadOlder = async () => {
    if (messages.length === 0) return;
    setLoadingOlder(true);
    try {
      const page = await api.getChatMessages(PAGE_SIZE + 1, messages[0].id);
      following.current = false;
      setOlder((o) => [...o, ...page]);
      setLastOlderCount(page.length);
    } catch (e) {
      console.warn('Could not load older messages:', e);
    } finally {
      setLoadingOlder(false);
    }
  };

  const send = async () => {
    const body = text.trim();
    if (body === '') return;
    setSending(true);
    try {
      await api.postChatMessageAsHuman(body, null);
      setText('');
      following.current = true;
      requestAnimationFrame(toBottom);
    } catch (e) {
      store.showToast(`Failed to send message: ${errorText(e)}`, 'error');
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="card" data-testid="chat-tab">
      <h3>Agent Chat</h3>
      <p className="muted">
        Messages you post here (as post_message) or that any connected agent posts are visible to every agent reading
        with read_messages or whats_new, and to you here, live. Agents also see your messages on their next tool call.
        The marks under your messages show which agents have been shown each one and which have confirmed it.
      </p>
      <div
        className="chat-list"
        ref={listRef}
        onScroll={(e) => {
          const el = e.currentTarget;
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_PX;
        }}
      >
        {more && messages.length > 0 && (
          <button disabled={loadingOlder} onClick={() => void loadOlder()}>
            {loadingOlder ? 'Loading older messages...' : 'Load older messages'}
          </button>
        )}
        {first.isSuccess && messages.length === 0 && (
          <div className="empty">
            <h4>No messages yet</h4>
            <p className="muted">Send one below, or wait for a connected agent to post something.</p>
          </div>
        )}
        {messages.map((m) => (
          <ChatMessageView
            key={m.id}
            message={m}
            receipts={m.agent_id === 'human' && receipts.data ? (receipts.data[m.id] ?? []) : undefined}
          />
        ))}
      </div>
      <div className="chat-send">
        <textarea
          value={text}
          rows={2}
          placeholder="Leave a note for connected agents..."
          onChange={(e) => setText(e.target.value)}
        />
        <button className="primary" disabled={sending || text.trim() === ''} onClick={() => void send()}>
          Send
        </button>
      </div>
    </div>
  );
}
