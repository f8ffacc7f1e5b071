import { businessConnectorRuntime } from '../../../shared/provider-connections/businessConnectorRuntime';
import { windowOperations } from '../../../shared/shell/windowOperations';

// The page closes only its own window; the presenter in `main` learns of it from the window's
// destroyed event.
export function closeOwnWindow(): Promise<null> {
  return windowOperations.close();
}

// Through the connector runtime, as the main window opens records: it knows the provider, and the
// native command checks the record URL against the provider's record origins.
export function openBusinessRecord(providerKey: string, url: string): Promise<void> {
  return businessConnectorRuntime.openRecord(providerKey, url);
}
