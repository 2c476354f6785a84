// One chat message. Bodies are agent text: React puts them in as text, never as markup.
import type { ChatMessage, ChatReceipt } from '../../api';
import { localDateTime } from '../../shell/time';
import { receiptMark } from './chat';

export function ChatMessageView({ message, receipts }: { message: ChatMessage; receipts?: ChatReceipt[] }) {
  const mine = message.agent_id === 'human';
  return (
    <div className="chat-message" data-testid="chat-message">
      <div>
        <strong className={mine ? 'chat-author you' : 'chat-author agent'}>{mine ? 'You' : message.agent_id}</strong>{' '}
        <span className="muted small">{localDateTime(message.created_at)}</span>
      </div>
      <div className="chat-body">{message.body}</div>
      {mine && receipts && (
        <div className="small">
          {receipts.length === 0 ? (
            <span className="muted">🕓 Not seen by any agent yet</span>
          ) : (
            receipts.map(receiptMark).map((m) => (
              <span key={m.agent} className={m.acknowledged ? 'receipt acked' : 'receipt shown'} title={m.tooltip}>
                {m.agent}: {m.text}{' '}
              </span>
            ))
          )}
        </div>
      )}
    </div>
  );
}
