import { useEffect, useState } from 'react';
import type { AppVersionPort } from '../api/appVersion';

export function AppVersionFooter({ port }: { port: AppVersionPort }) {
  const [state, setState] = useState<{ status: 'loading' } | { status: 'ready'; version: string } | { status: 'unavailable' }>({
    status: 'loading',
  });

  // Another port's version is loading from the render that hands it in, not one render later.
  const [askedPort, setAskedPort] = useState(port);
  if (askedPort !== port) {
    setAskedPort(port);
    setState({ status: 'loading' });
  }

  useEffect(() => {
    let active = true;
    port.get().then(
      (version) => active && setState({ status: 'ready', version }),
      () => active && setState({ status: 'unavailable' }),
    );
    return () => {
      active = false;
    };
  }, [port]);

  const text =
    state.status === 'loading' ? 'Version wird geladen' : state.status === 'ready' ? `Version ${state.version}` : 'Version nicht verfügbar';
  return (
    <footer className="version-footer" aria-label="App-Version">
      Vir-Evazove · {text}
    </footer>
  );
}
