// The top-bar notifications button and its list.
import { GROUP_LABELS } from './notifications';
import { store, useAppState } from './store';
import { usePopover } from './usePopover';

export function NotificationsPopover() {
  const [open, setOpen, ref] = usePopover();
  const entries = useAppState((s) => s.notifications);
  const unread = entries.filter((n) => !n.read).length;
  const toggle = () => {
    if (!open) store.set((s) => ({ notifications: s.notifications.map((n) => ({ ...n, read: true })) }));
    setOpen(!open);
  };
  return (
    <div className="popover-anchor" ref={ref}>
      <button
        className={`top-button${unread > 0 ? ' orange' : ''}`}
        data-testid="notifications-button"
        title={unread > 0 ? `${unread} unread ${unread === 1 ? 'notification' : 'notifications'}` : 'Notifications'}
        onClick={toggle}
      >
        ✉{unread > 0 && <span className="count">{unread}</span>}
      </button>
      {open && (
        <div className="popover wide" data-testid="notifications-popover">
          <div className="popover-head">
            <h4>Notifications</h4>
            <button className="link" onClick={() => store.set({ notifications: [] })}>
              Clear all
            </button>
          </div>
          {entries.length === 0 && <p className="muted">Nothing yet.</p>}
          {entries.map((n) => (
            <div key={n.id} className="notification">
              <div className="muted small">
                {GROUP_LABELS[n.group]} · {new Date(n.timestamp).toLocaleTimeString()}
              </div>
              <div>
                {n.title}
                {n.count > 1 ? ` ×${n.count}` : ''}
              </div>
              {n.detail && <div className="muted small">{n.detail}</div>}
              <button
                className="icon-button"
                title="Dismiss"
                onClick={() => store.set((s) => ({ notifications: s.notifications.filter((x) => x.id !== n.id) }))}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
