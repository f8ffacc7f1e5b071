import { invoke } from '../../../shared/shell/shellClient';
import { windowOperations } from '../../../shared/shell/windowOperations';

// The page closes only its own window; the presenter in `main` learns of it from the window's
// destroyed event.
export function closeOwnWindow(): Promise<null> {
  return windowOperations.close();
}

// Straight to the native command, which checks the provider and the record URL itself: the page
// stays free of the connector runtime and its adapters.
export function openBusinessRecord(providerKey: string, url: string): Promise<unknown> {
  return invoke('open_business_record', { providerKey, url });
}
