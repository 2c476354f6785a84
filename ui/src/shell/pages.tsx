// The eight pages of the sidebar, in its order, and the view of each route.
import type { ComponentType } from 'react';
import { AgentsPage } from '../pages/agents/AgentsPage';
import { DashboardPage } from '../pages/Dashboard';
import { FactsPage } from '../pages/facts/FactsPage';
import { FilesPage } from '../pages/Files';
import { GraphPage } from '../pages/graph/GraphPage';
import { ApplicationsPage } from '../pages/jobs/ApplicationsPage';
import { TasksPage } from '../pages/tasks/TasksPage';
import { SettingsPage } from '../pages/Settings';

export interface PageEntry {
  path: string;
  label: string;
  icon: string;
  view: ComponentType;
}

export const PAGES: readonly PageEntry[] = [
  { path: '/dashboard', label: 'Dashboard', icon: '▦', view: DashboardPage },
  { path: '/files', label: 'Files', icon: '≡', view: FilesPage },
  { path: '/tasks', label: 'Tasks', icon: '☑', view: TasksPage },
  { path: '/facts', label: 'Facts', icon: '✎', view: FactsPage },
  { path: '/jobs', label: 'Applications', icon: '◆', view: ApplicationsPage },
  { path: '/graph', label: 'Knowledge Graph', icon: '✱', view: GraphPage },
  { path: '/agents', label: 'Agents', icon: '☺', view: AgentsPage },
  { path: '/settings', label: 'Settings', icon: '⚙', view: SettingsPage },
];

export function Page({ route }: { route: string }) {
  const View = PAGES.find((p) => p.path === route)?.view;
  if (View) return <View />;
  // An address typed or kept from elsewhere may name no page.
  return (
    <section>
      <p className="muted">There is no page at {route}.</p>
    </section>
  );
}
