import { useEffect, useState } from 'react';
import { invoke, isShell, listen } from './platform/core';

// Start-up screen until the application root lands: shows that the page reaches the native side.
export default function App() {
  const [status, setStatus] = useState<string>('…');
  const [lastEvent, setLastEvent] = useState<string>('');

  useEffect(() => {
    if (!isShell()) {
      setStatus('navigateur');
      return;
    }
    invoke<{ enabled: boolean; running: boolean; url: string }>('remote_status')
      .then((s) => setStatus(`prêt (${s.url})`))
      .catch((e) => setStatus(`erreur : ${String(e)}`));
    let unlisten: (() => void) | undefined;
    listen('remote-command', (payload) => setLastEvent(JSON.stringify(payload))).then((u) => (unlisten = u));
    return () => unlisten?.();
  }, []);

  return (
    <main style={{ padding: 32 }}>
      <h1>QuillBarrow</h1>
      <p data-testid="shell-status">{status}</p>
      {lastEvent && <p data-testid="last-event">{lastEvent}</p>}
    </main>
  );
}
