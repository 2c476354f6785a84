import { useEffect, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { invoke, listen } from './ipc';
import icon from './assets/icon.png';

export function App() {
  const version = useQuery({ queryKey: ['app_version'], queryFn: () => invoke<string>('app_version') });
  const [openAgentAccess, setOpenAgentAccess] = useState(false);

  useEffect(() => listen<null>('open-agent-access', () => setOpenAgentAccess(true)), []);

  return (
    <main className="shell">
      <header className="shell-header">
        <img src={icon} alt="" width={40} height={40} />
        <h1>Velmorant Rozor</h1>
        {version.data !== undefined && <span className="version" data-testid="app-version">{version.data}</span>}
      </header>
      <p className="tagline">Personal Memory Engine</p>
      {openAgentAccess && <p data-testid="agent-access">Agents</p>}
    </main>
  );
}
