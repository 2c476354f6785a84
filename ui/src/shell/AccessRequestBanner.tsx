// The banner that asks the user to approve or deny the oldest pending agent access request.
import { useAccessRequests } from './queries';
import { RequestRow } from './RequestRow';

export function AccessRequestBanner() {
  const requests = useAccessRequests();
  const list = requests.data ?? [];
  if (list.length === 0) return null;
  return (
    <div className="banner access">
      <RequestRow key={list[0].id} request={list[0]} compact />
      {list.length > 1 && <a href="#/agents">+{list.length - 1} more</a>}
    </div>
  );
}
