import type { FeatureNavigationAttention } from '../../shared/feature-manifest/featureManifest';
import { callJournalStoragePreference, type CallJournalStoragePreferencePort } from './api/callJournalStoragePreference';

export function sessionOnlyAttention(port: CallJournalStoragePreferencePort): FeatureNavigationAttention {
  return {
    label: 'Anruf-Historie nicht dauerhaft gespeichert',
    load: async () => (await port.get()).mode === 'session_only',
    subscribe: (listener) => port.subscribe(listener),
  };
}

export const settingsAttention = sessionOnlyAttention(callJournalStoragePreference);
