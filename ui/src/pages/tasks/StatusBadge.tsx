// A task's status as a coloured badge.
import { STATUS_COLOURS } from './tasks';

export function StatusBadge({ status }: { status: string }) {
  return <span className={`status-badge ${STATUS_COLOURS[status] ?? 'grey'}`}>{status}</span>;
}
