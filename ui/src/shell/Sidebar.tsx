// The sidebar: one entry per page with its count badge, the version and the update button.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { PAGES } from './pages';
import { useAccessRequests, useActiveTasks, useAppVersion, useEntities, useFacts, useFiles, usePostings } from './queries';
import { useRoute } from './router';
import { openUpdateDownload } from './updates';
import { useAppState } from './store';
import icon from '../assets/icon.png';

export function Sidebar() {
  const route = useRoute();
  const [collapsed, setCollapsed] = useState(() => window.innerWidth < 1180);
  const toggled = useRef(false);
  const version = useAppVersion().data ?? null;
  const files = useFiles();
  const entities = useEntities();
  const tasks = useActiveTasks();
  const facts = useFacts();
  const postings = usePostings();
  const requests = useAccessRequests();
  const update = useAppState((s) => s.updateResult);

  useEffect(() => {
    const onResize = () => {
      if (!toggled.current) setCollapsed(window.innerWidth < 1180);
    };
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const liveFacts = facts.data?.filter((f) => f.status !== 'rejected').length ?? 0;
  const toReview = facts.data?.filter((f) => f.status === 'inferred').length ?? 0;
  const badge = (path: string): ReactNode => {
    switch (path) {
      case '/files':
        return files.data ? <span className="badge" data-testid="files-badge">{files.data.length}</span> : null;
      case '/tasks':
        return tasks.data && tasks.data.total > 0 ? <span className="badge">{tasks.data.total}</span> : null;
      case '/facts':
        return (
          <>
            {toReview > 0 && (
              <span className="pill orange" title={`${toReview} fact(s) waiting for your review`}>
                {toReview} to review
              </span>
            )}
            {liveFacts > 0 && <span className="badge">{liveFacts}</span>}
          </>
        );
      case '/jobs':
        return postings.data && postings.data.length > 0 ? <span className="badge">{postings.data.length}</span> : null;
      case '/graph':
        return entities.data ? <span className="badge">{entities.data.length}</span> : null;
      case '/agents':
        return requests.data && requests.data.length > 0 ? <span className="badge">{requests.data.length}</span> : null;
      default:
        return null;
    }
  };

  const toggle = () => {
    toggled.current = true;
    setCollapsed((c) => !c);
  };

  return (
    <nav className={`sidebar${collapsed ? ' collapsed' : ''}`}>
      <div className="sidebar-header">
        <img src={icon} alt="" width={28} height={28} />
        {!collapsed && (
          <div>
            <div className="brand">Velmorant Rozor</div>
            <div className="brand-sub">Memory Engine</div>
          </div>
        )}
        <button className="icon-button" onClick={toggle} title={collapsed ? 'Expand' : 'Collapse'}>
          {collapsed ? '»' : '«'}
        </button>
      </div>
      {PAGES.map((item) => (
        <a
          key={item.path}
          href={`#${item.path}`}
          className={`nav-item${route === item.path ? ' active' : ''}`}
          title={collapsed ? item.label : undefined}
        >
          <span className="nav-icon">{item.icon}</span>
          {!collapsed && <span className="nav-label">{item.label}</span>}
          {!collapsed && badge(item.path)}
        </a>
      ))}
      {!collapsed && version && <div className="sidebar-footer">Velmorant Rozor v{version}</div>}
      {update?.available && (
        <button
          className="primary"
          title={collapsed ? `Update to v${update.latest_version} available` : (update.release_notes ?? undefined)}
          onClick={() => openUpdateDownload(update)}
        >
          {collapsed ? '↑' : `Update to v${update.latest_version} available`}
        </button>
      )}
    </nav>
  );
}
