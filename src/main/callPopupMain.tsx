import '@rir-cti/design-system/styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installModulePreloadRecovery } from '../app/modulePreloadRecovery';
import CallPopupPage from '../features/call-popup/pages/CallPopupPage';

// The pop-up window opens while the phone rings: its own small entry, without the app's router,
// session and feature pages, so it is ready as soon as its few kilobytes are read.
installModulePreloadRecovery({
  eventTarget: window,
  reload: () => window.location.reload(),
  sessionStorage: window.sessionStorage,
});

const container = document.getElementById('root');
if (!container) throw new Error('Call pop-up root element is missing');
createRoot(container).render(
  <StrictMode>
    <CallPopupPage />
  </StrictMode>,
);
