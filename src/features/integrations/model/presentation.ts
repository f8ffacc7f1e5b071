import type { StatusTone } from '@rir-cti/design-system/Status';
import {
  isLocalEntry,
  type IntegrationCatalogEntry,
  type IntegrationCategory,
  type IntegrationConnection,
  type SetupErrorReason,
} from './integrationCatalog';

// Every text, tone and button rule of the integrations page, as pure functions of its state.

export type SetupState =
  | { readonly kind: 'idle' }
  | { readonly kind: 'credential_entry'; readonly entryId: string }
  | { readonly kind: 'file_entry'; readonly entryId: string }
  | { readonly kind: 'opening'; readonly entryId: string }
  | { readonly kind: 'awaiting_authorization'; readonly entryId: string }
  | { readonly kind: 'opened'; readonly entryId: string }
  | { readonly kind: 'error'; readonly entryId: string; readonly reason: SetupErrorReason };

export type SecurePersistenceState =
  | { readonly kind: 'idle' }
  | { readonly kind: 'saving'; readonly entryId: string }
  | { readonly kind: 'error'; readonly entryId: string };

export type DisconnectState =
  | { readonly kind: 'idle' }
  | { readonly kind: 'disconnecting'; readonly entryId: string }
  | { readonly kind: 'error'; readonly entryId: string; readonly reason: SetupErrorReason };

export type Presentation = { readonly label: string; readonly tone: StatusTone };
export type DetailPresentation = { readonly text: string; readonly tone: 'neutral' | 'error' };

export function connectionStatusPresentation(connection: IntegrationConnection): Presentation {
  const telephony = connection.telephonyIntegrationId !== null;
  const business = connection.businessIntegrationIds.length > 0;
  if (telephony && business) return { label: 'Verbunden', tone: 'success' };
  if (telephony || business) return { label: 'Teilweise eingerichtet', tone: 'warning' };
  return { label: 'Nicht eingerichtet', tone: 'neutral' };
}

export function disconnectPresentation(state: DisconnectState, entryId: string): DetailPresentation | null {
  if (state.kind === 'idle' || state.entryId !== entryId) return null;
  if (state.kind === 'disconnecting') return { text: 'Wird getrennt …', tone: 'neutral' };
  return { text: state.reason === 'session' ? 'Sitzung abgelaufen – erneut anmelden' : 'Trennen fehlgeschlagen', tone: 'error' };
}

const SLOT_TEXTS = {
  telephony: {
    empty: 'Telefoniesystem nicht hinzugefügt',
    placeholder: 'Telefoniesystem',
    menu: 'Telefoniesystem verwalten',
  },
  business: {
    empty: 'Business-System nicht hinzugefügt',
    placeholder: 'Business-Software',
    menu: 'Business-Systeme verwalten',
  },
} as const;

export function connectionSlotLabel(category: IntegrationCategory, entries: readonly IntegrationCatalogEntry[]): string {
  const first = entries[0];
  if (first === undefined) return SLOT_TEXTS[category].empty;
  return category === 'telephony' ? `${first.name} verbunden` : `${entries.length} Business-Integrationen verbunden`;
}

export type SlotPresentation = {
  readonly groupLabel: string;
  readonly nameLine: string;
  readonly countBadge: string | null;
  readonly detail: DetailPresentation;
  // Announced politely: a disconnect of the slot's first entry is under way or failed.
  readonly announced: boolean;
  readonly menuLabel: string;
};

// `mustReconnect`: whether an entry is connected on paper only (offersReconnection of its card).
export function slotPresentation(
  category: IntegrationCategory,
  entries: readonly IntegrationCatalogEntry[],
  disconnect: DisconnectState,
  mustReconnect: (entry: IntegrationCatalogEntry) => boolean = () => false,
): SlotPresentation {
  const first = entries[0];
  const further = entries.length - 1;
  const disconnectDetail = first === undefined ? null : disconnectPresentation(disconnect, first.id);
  const detail: DetailPresentation =
    disconnectDetail ??
    (first === undefined
      ? { text: 'Noch nicht hinzugefügt', tone: 'neutral' }
      : mustReconnect(first)
        ? { text: 'Erneut verbinden', tone: 'error' }
        : further > 0
          ? { text: `+ ${further} weitere`, tone: 'neutral' }
          : { text: 'Verbunden', tone: 'neutral' });
  return {
    groupLabel: connectionSlotLabel(category, entries),
    nameLine: first?.name ?? SLOT_TEXTS[category].placeholder,
    countBadge: further > 0 ? `+${further}` : null,
    detail,
    announced: disconnectDetail !== null,
    menuLabel: SLOT_TEXTS[category].menu,
  };
}

export type SlotMenuItem = { readonly action: 'replace' | 'remove'; readonly text: string; readonly label: string };

export function slotMenuItems(category: IntegrationCategory, entry: IntegrationCatalogEntry): readonly SlotMenuItem[] {
  const file = entry.setup.strategy === 'edge_local_tabular_file';
  const items: SlotMenuItem[] = [];
  if (file && category === 'business') items.push({ action: 'replace', text: 'Datei ersetzen', label: `${entry.name} Datei ersetzen` });
  items.push(
    file
      ? { action: 'remove', text: 'CSV-Daten löschen', label: `${entry.name} Daten löschen` }
      : { action: 'remove', text: 'Trennen', label: `${entry.name} trennen` },
  );
  return items;
}

export type IntegrationCardFlags = {
  readonly selected: boolean;
  readonly reauthorizationRequired: boolean;
  readonly connectionDisturbed: boolean;
  // The last background renewal of the provider's authorization failed.
  readonly renewalFailed: boolean;
  // The business system refused the stored credential (a key revoked there, a withdrawn grant).
  readonly credentialRefused: boolean;
  readonly securePersistencePending: boolean;
  readonly persistenceSaving: boolean;
  readonly persistenceFailed: boolean;
  readonly synchronisationFailed: boolean;
  readonly activated: boolean;
  readonly blockedByWorkspace: boolean;
  // The organisation's activations could not be read, so nothing new may be added.
  readonly activationUnavailable: boolean;
  readonly activationLoading: boolean;
  readonly activationOpening: boolean;
  readonly telephonyBlocked: boolean;
  readonly opening: boolean;
};

// A connected entry whose authorization ran out, could not be renewed or was refused is connected again from its card.
export function offersReconnection(flags: IntegrationCardFlags): boolean {
  return flags.selected && (flags.reauthorizationRequired || flags.renewalFailed || flags.credentialRefused);
}

// Connected and nothing left to do on the card.
const settled = (flags: IntegrationCardFlags) => flags.selected && !offersReconnection(flags);

export function isCatalogActionDisabled(entry: IntegrationCatalogEntry, flags: IntegrationCardFlags, setupPortAvailable: boolean): boolean {
  return (
    (!isLocalEntry(entry) && !setupPortAvailable) ||
    (settled(flags) && !flags.securePersistencePending) ||
    flags.telephonyBlocked ||
    flags.blockedByWorkspace ||
    flags.activationUnavailable ||
    flags.activationLoading ||
    flags.opening ||
    flags.activationOpening ||
    flags.persistenceSaving
  );
}

export function integrationCardStatusPresentation(flags: IntegrationCardFlags): Presentation | null {
  if (flags.reauthorizationRequired) return { label: 'Erneut anmelden', tone: 'warning' };
  if (flags.connectionDisturbed) return { label: 'Verbindung gestört', tone: 'danger' };
  if (flags.selected && flags.credentialRefused) return { label: 'Erneut verbinden', tone: 'warning' };
  if (flags.selected && flags.renewalFailed) return { label: 'Erneuerung fehlgeschlagen', tone: 'warning' };
  if (flags.selected && flags.synchronisationFailed) return { label: 'Synchronisierungsfehler', tone: 'warning' };
  if (flags.selected && flags.securePersistencePending) return { label: 'Nur diese Sitzung', tone: 'warning' };
  if (flags.selected) return { label: 'Verbunden', tone: 'success' };
  return null;
}

export function availabilityPresentation(availability: IntegrationCatalogEntry['availability']): string {
  switch (availability) {
    case 'relay_ready':
      return 'Desktop-Zustellung folgt';
    case 'external_pending':
      return 'Externe Abhängigkeit';
    case 'configuration_required':
      return 'Anmeldung erforderlich';
    case 'edge_pending':
      return 'Lokale Laufzeit erforderlich';
  }
}

const unreachable = (entry: IntegrationCatalogEntry) =>
  entry.category === 'business' ? 'Verbindungsdienst nicht erreichbar' : 'Relay nicht erreichbar';

const ERROR_DETAILS: Record<Exclude<SetupErrorReason, 'network'>, string> = {
  server_configuration: 'Serverfreigabe fehlt',
  authorization_timeout: 'Anmeldung nicht abgeschlossen',
  session: 'Sitzung abgelaufen – neu anmelden',
  secure_storage: 'Schlüsselbundzugriff nicht erlaubt',
  local_installation: 'Verbindung konnte lokal nicht aktiviert werden',
  browser: 'Browser konnte nicht geöffnet werden',
  // The credential dialog in front of the page shows the alert itself.
  credential: 'API-Schlüssel nicht bestätigt',
};

const neutral = (text: string): DetailPresentation => ({ text, tone: 'neutral' });

// A key is typed in again; an OAuth grant is given again in the browser.
const refusedDetail = (entry: IntegrationCatalogEntry) =>
  entry.setup.strategy === 'edge_private_app_token' ? 'API-Schlüssel vom Anbieter abgelehnt' : 'Zugang vom Anbieter abgelehnt';

export function catalogCardDetail(entry: IntegrationCatalogEntry, flags: IntegrationCardFlags, setup: SetupState): DetailPresentation {
  if (flags.reauthorizationRequired) return neutral('Zugang abgelaufen oder entzogen');
  if (flags.connectionDisturbed) return { text: unreachable(entry), tone: 'error' };
  if (flags.selected && flags.credentialRefused) return neutral(refusedDetail(entry));
  if (flags.selected && flags.renewalFailed) return neutral('Zugang konnte nicht erneuert werden');
  if (flags.selected && flags.synchronisationFailed) return neutral('Lokal weiterhin verbunden');
  if (flags.securePersistencePending && flags.persistenceSaving) return neutral('Wird im Schlüsselbund gespeichert');
  if (flags.securePersistencePending && flags.persistenceFailed) return neutral('Schlüsselbundzugriff weiterhin nicht erlaubt');
  if (flags.securePersistencePending) return neutral('Bis zum App-Neustart verbunden');
  if (flags.selected) return neutral('Verbindung eingerichtet');
  if (flags.activationLoading) return neutral('Workspace-Freigaben werden geladen');
  if (flags.activationOpening) return neutral('Workspace wird aktualisiert');
  if (flags.blockedByWorkspace) return neutral('Nicht für diesen Workspace freigeschaltet');
  if (flags.activationUnavailable) return neutral('Workspace-Freigaben nicht erreichbar – Hinzufügen gesperrt');
  if (flags.telephonyBlocked) return neutral('Ein Telefoniesystem ist bereits verbunden');
  if (setup.kind === 'idle' || setup.entryId !== entry.id) {
    return neutral(flags.activated ? 'Auf diesem Gerät verbinden' : availabilityPresentation(entry.availability));
  }
  switch (setup.kind) {
    case 'credential_entry':
      return neutral('API-Schlüssel lokal eingeben');
    case 'file_entry':
      return neutral('CSV-Datei lokal auswählen');
    case 'opening':
      return neutral(entry.setup.strategy === 'edge_private_app_token' ? 'Verbindung wird geprüft' : 'Browser wird geöffnet');
    case 'awaiting_authorization':
      return neutral('Anmeldung im Browser abschließen');
    case 'opened':
      return neutral('Einrichtung im Browser geöffnet');
    case 'error':
      return { text: setup.reason === 'network' ? unreachable(entry) : ERROR_DETAILS[setup.reason], tone: 'error' };
  }
}

export type ActionText = { readonly text: string; readonly checkMark: boolean; readonly arrow: boolean };

export function catalogActionText(entry: IntegrationCatalogEntry, flags: IntegrationCardFlags): ActionText {
  const arrow = !(settled(flags) || flags.telephonyBlocked || flags.opening || flags.securePersistencePending);
  const text = (value: string, checkMark = false): ActionText => ({ text: value, checkMark, arrow });
  if (flags.securePersistencePending) return text(flags.persistenceSaving ? 'Speichert …' : 'Sicher speichern');
  if (settled(flags)) return text('Hinzugefügt', true);
  if (flags.activationLoading) return text('Lädt …');
  if (flags.activationOpening) return text('Aktiviert …');
  if (flags.blockedByWorkspace) return text('Nicht freigeschaltet');
  if (flags.activationUnavailable) return text('Gesperrt');
  if (flags.telephonyBlocked) return text('Nicht verfügbar');
  if (flags.opening) return text(isLocalEntry(entry) ? 'Verbindet …' : 'Öffnet …');
  return text(flags.activated ? 'Verbinden' : 'Hinzufügen');
}

export function catalogActionLabel(entry: IntegrationCatalogEntry, flags: IntegrationCardFlags): string {
  if (flags.securePersistencePending) return `${entry.name} sicher speichern`;
  if (settled(flags)) return `${entry.name} verbunden`;
  if (flags.activationLoading) return `${entry.name} wird geladen`;
  if (flags.blockedByWorkspace) return `${entry.name} nicht freigeschaltet`;
  if (flags.activationUnavailable) return `${entry.name} gesperrt`;
  if (flags.telephonyBlocked) return `${entry.name} nicht verfügbar`;
  return `${entry.name} ${flags.activated ? 'verbinden' : 'hinzufügen'}`;
}
