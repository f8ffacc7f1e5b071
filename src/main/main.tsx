import '@rir-cti/design-system/styles.css';
import '../app/app.css';
import { installModulePreloadRecovery } from '../app/modulePreloadRecovery';
import { beginSessionRestoreAtStart } from '../shared/session/sessionRestoreAtStart';

installModulePreloadRecovery({
  eventTarget: window,
  reload: () => window.location.reload(),
  sessionStorage: window.sessionStorage,
});

const container = document.getElementById('root');
if (!container) throw new Error('Desktop root element is missing');
// The app's modules are read after this small entry has asked the session restore's first question,
// so the restore's round trips run while they load instead of after.
beginSessionRestoreAtStart();
const { renderApp } = await import('./renderApp');
renderApp(container);
