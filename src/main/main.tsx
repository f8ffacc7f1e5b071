import '@rir-cti/design-system/styles.css';
import '../app/app.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from '../app/App';
import { installModulePreloadRecovery } from '../app/modulePreloadRecovery';

installModulePreloadRecovery({
  eventTarget: window,
  reload: () => window.location.reload(),
  sessionStorage: window.sessionStorage,
});

const container = document.getElementById('root');
if (!container) throw new Error('Desktop root element is missing');
createRoot(container).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
