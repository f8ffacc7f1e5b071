import { integrationCatalog, type IntegrationCatalogEntry, type SetupErrorReason } from './integrationCatalog';
import {
  availabilityPresentation,
  catalogActionLabel,
  catalogActionText,
  catalogCardDetail,
  connectionStatusPresentation,
  disconnectPresentation,
  integrationCardStatusPresentation,
  isCatalogActionDisabled,
  slotMenuItems,
  slotPresentation,
  type IntegrationCardFlags,
  type SetupState,
} from './presentation';

const entry = (id: string): IntegrationCatalogEntry => {
  const found = integrationCatalog.find((candidate) => candidate.id === id);
  if (!found) throw new Error(id);
  return found;
};
const HUBSPOT = entry('hubspot');
const LEXWARE = entry('lexware');
const CSV = entry('csv');
const WEBEX = entry('webex-calling');

const none: IntegrationCardFlags = {
  selected: false,
  reauthorizationRequired: false,
  connectionDisturbed: false,
  renewalFailed: false,
  credentialRefused: false,
  securePersistencePending: false,
  persistenceSaving: false,
  persistenceFailed: false,
  synchronisationFailed: false,
  activated: false,
  blockedByWorkspace: false,
  activationUnavailable: false,
  activationLoading: false,
  activationOpening: false,
  telephonyBlocked: false,
  opening: false,
};
const flags = (set: Partial<IntegrationCardFlags>): IntegrationCardFlags => ({ ...none, ...set });
const idle: SetupState = { kind: 'idle' };

describe('the overview and the slots', () => {
  it.each([
    [{ telephonyIntegrationId: 'webex-calling', businessIntegrationIds: ['csv'] }, 'Verbunden', 'success'],
    [{ telephonyIntegrationId: 'webex-calling', businessIntegrationIds: [] }, 'Teilweise eingerichtet', 'warning'],
    [{ telephonyIntegrationId: null, businessIntegrationIds: ['csv'] }, 'Teilweise eingerichtet', 'warning'],
    [{ telephonyIntegrationId: null, businessIntegrationIds: [] }, 'Nicht eingerichtet', 'neutral'],
  ])('the overview of %j reads %s', (connection, label, tone) => {
    expect(connectionStatusPresentation(connection)).toEqual({ label, tone });
  });

  it.each([
    ['telephony', [], 'Telefoniesystem nicht hinzugefügt', 'Telefoniesystem', null, 'Noch nicht hinzugefügt', 'Telefoniesystem verwalten'],
    ['telephony', [WEBEX], 'Webex Calling verbunden', 'Webex Calling', null, 'Verbunden', 'Telefoniesystem verwalten'],
    ['business', [], 'Business-System nicht hinzugefügt', 'Business-Software', null, 'Noch nicht hinzugefügt', 'Business-Systeme verwalten'],
    ['business', [LEXWARE], '1 Business-Integrationen verbunden', 'Lexware Office', null, 'Verbunden', 'Business-Systeme verwalten'],
    ['business', [HUBSPOT, LEXWARE, CSV], '3 Business-Integrationen verbunden', 'HubSpot', '+2', '+ 2 weitere', 'Business-Systeme verwalten'],
  ] as const)('the %s slot with %# entries', (category, entries, groupLabel, nameLine, countBadge, detail, menuLabel) => {
    expect(slotPresentation(category, entries, { kind: 'idle' })).toEqual({
      groupLabel,
      nameLine,
      countBadge,
      detail: { text: detail, tone: 'neutral' },
      announced: false,
      menuLabel,
    });
  });

  it.each([
    [{ kind: 'idle' }, 'hubspot', null],
    [{ kind: 'disconnecting', entryId: 'lexware' }, 'hubspot', null],
    [{ kind: 'disconnecting', entryId: 'hubspot' }, 'hubspot', { text: 'Wird getrennt …', tone: 'neutral' }],
    [{ kind: 'error', entryId: 'hubspot', reason: 'session' }, 'hubspot', { text: 'Sitzung abgelaufen – erneut anmelden', tone: 'error' }],
    [{ kind: 'error', entryId: 'hubspot', reason: 'network' }, 'hubspot', { text: 'Trennen fehlgeschlagen', tone: 'error' }],
  ] as const)('the disconnect state %j shows %j for %s', (state, id, shown) => {
    expect(disconnectPresentation(state, id)).toEqual(shown);
  });

  it("shows a disconnect only in the detail line of the slot's first entry", () => {
    const first = slotPresentation('business', [HUBSPOT, LEXWARE], { kind: 'disconnecting', entryId: 'hubspot' });
    const second = slotPresentation('business', [HUBSPOT, LEXWARE], { kind: 'disconnecting', entryId: 'lexware' });
    expect([first.detail.text, first.announced]).toEqual(['Wird getrennt …', true]);
    expect([second.detail.text, second.announced]).toEqual(['+ 1 weitere', false]);
  });

  it("says when the slot's first entry must be connected again; a disconnect under way says more", () => {
    const lexwareRefused = (candidate: IntegrationCatalogEntry) => candidate.id === 'lexware';
    expect(slotPresentation('business', [LEXWARE, HUBSPOT], { kind: 'idle' }, lexwareRefused).detail).toEqual({ text: 'Erneut verbinden', tone: 'error' });
    expect(slotPresentation('business', [HUBSPOT, LEXWARE], { kind: 'idle' }, lexwareRefused).detail.text).toBe('+ 1 weitere');
    expect(slotPresentation('business', [LEXWARE], { kind: 'disconnecting', entryId: 'lexware' }, lexwareRefused).detail.text).toBe('Wird getrennt …');
  });

  it.each([
    ['business', CSV, [['replace', 'Datei ersetzen', 'CSV-Datei Datei ersetzen'], ['remove', 'CSV-Daten löschen', 'CSV-Datei Daten löschen']]],
    ['business', LEXWARE, [['remove', 'Trennen', 'Lexware Office trennen']]],
    ['telephony', WEBEX, [['remove', 'Trennen', 'Webex Calling trennen']]],
  ] as const)('the %s menu of %s', (category, menuEntry, items) => {
    expect(slotMenuItems(category, menuEntry).map((item) => [item.action, item.text, item.label])).toEqual(items);
  });
});

describe('the card rules', () => {
  it.each([
    ['nothing', HUBSPOT, none, true, false],
    ['a browser entry without a setup port', HUBSPOT, none, false, true],
    ['a local entry without a setup port', LEXWARE, none, false, false],
    ['selected', HUBSPOT, flags({ selected: true }), true, true],
    ['selected with a pending persistence', HUBSPOT, flags({ selected: true, securePersistencePending: true }), true, false],
    ['selected with a refused key', LEXWARE, flags({ selected: true, credentialRefused: true }), true, false],
    ['telephony blocked', WEBEX, flags({ telephonyBlocked: true }), true, true],
    ['blocked by workspace', HUBSPOT, flags({ blockedByWorkspace: true }), true, true],
    ['activation unavailable', HUBSPOT, flags({ activationUnavailable: true }), true, true],
    ['activation loading', HUBSPOT, flags({ activationLoading: true }), true, true],
    ['opening', HUBSPOT, flags({ opening: true }), true, true],
    ['activation opening', HUBSPOT, flags({ activationOpening: true }), true, true],
    ['persistence saving', HUBSPOT, flags({ selected: true, securePersistencePending: true, persistenceSaving: true }), true, true],
  ])('the button with %s is disabled: %s', (_case, card, set, portAvailable, disabled) => {
    expect(isCatalogActionDisabled(card, set, portAvailable)).toBe(disabled);
  });

  it.each([
    ['reauthorization and a network error at once', flags({ reauthorizationRequired: true, connectionDisturbed: true, selected: true }), { label: 'Erneut anmelden', tone: 'warning' }],
    ['a network error', flags({ connectionDisturbed: true, selected: true }), { label: 'Verbindung gestört', tone: 'danger' }],
    ['a refused credential and a failed renewal', flags({ selected: true, credentialRefused: true, renewalFailed: true }), { label: 'Erneut verbinden', tone: 'warning' }],
    ['a failed renewal', flags({ selected: true, renewalFailed: true, synchronisationFailed: true }), { label: 'Erneuerung fehlgeschlagen', tone: 'warning' }],
    ['a failed synchronisation', flags({ selected: true, synchronisationFailed: true, securePersistencePending: true }), { label: 'Synchronisierungsfehler', tone: 'warning' }],
    ['a pending persistence', flags({ selected: true, securePersistencePending: true }), { label: 'Nur diese Sitzung', tone: 'warning' }],
    ['selected', flags({ selected: true }), { label: 'Verbunden', tone: 'success' }],
    ['a failed synchronisation, not selected', flags({ synchronisationFailed: true, renewalFailed: true, credentialRefused: true }), null],
    ['nothing', none, null],
  ])('the badge with %s', (_case, set, badge) => {
    expect(integrationCardStatusPresentation(set)).toEqual(badge);
  });

  const error = (reason: SetupErrorReason, entryId = 'hubspot'): SetupState => ({ kind: 'error', entryId, reason });
  it.each<[string, IntegrationCatalogEntry, IntegrationCardFlags, SetupState, string]>([
    ['reauthorization and a network error', HUBSPOT, flags({ reauthorizationRequired: true, connectionDisturbed: true }), idle, 'Zugang abgelaufen oder entzogen'],
    ['a disturbed business connection', HUBSPOT, flags({ connectionDisturbed: true }), idle, 'Verbindungsdienst nicht erreichbar'],
    ['a disturbed telephony connection', WEBEX, flags({ connectionDisturbed: true }), idle, 'Relay nicht erreichbar'],
    ['a refused key', LEXWARE, flags({ selected: true, credentialRefused: true, renewalFailed: true }), idle, 'API-Schlüssel vom Anbieter abgelehnt'],
    ['a refused grant', HUBSPOT, flags({ selected: true, credentialRefused: true }), idle, 'Zugang vom Anbieter abgelehnt'],
    ['a failed renewal', HUBSPOT, flags({ selected: true, renewalFailed: true }), idle, 'Zugang konnte nicht erneuert werden'],
    ['a failed synchronisation', HUBSPOT, flags({ selected: true, synchronisationFailed: true }), idle, 'Lokal weiterhin verbunden'],
    ['persistence saving', HUBSPOT, flags({ selected: true, securePersistencePending: true, persistenceSaving: true }), idle, 'Wird im Schlüsselbund gespeichert'],
    ['persistence failed', HUBSPOT, flags({ selected: true, securePersistencePending: true, persistenceFailed: true }), idle, 'Schlüsselbundzugriff weiterhin nicht erlaubt'],
    ['a pending persistence', HUBSPOT, flags({ selected: true, securePersistencePending: true }), idle, 'Bis zum App-Neustart verbunden'],
    ['selected', HUBSPOT, flags({ selected: true, activationLoading: true }), idle, 'Verbindung eingerichtet'],
    ['activation loading', HUBSPOT, flags({ activationLoading: true, activationOpening: true }), idle, 'Workspace-Freigaben werden geladen'],
    ['activation opening', HUBSPOT, flags({ activationOpening: true, blockedByWorkspace: true }), idle, 'Workspace wird aktualisiert'],
    ['blocked by workspace', HUBSPOT, flags({ blockedByWorkspace: true, telephonyBlocked: true }), idle, 'Nicht für diesen Workspace freigeschaltet'],
    ['unreadable activations', HUBSPOT, flags({ activationUnavailable: true }), idle, 'Workspace-Freigaben nicht erreichbar – Hinzufügen gesperrt'],
    ['telephony blocked', WEBEX, flags({ telephonyBlocked: true }), idle, 'Ein Telefoniesystem ist bereits verbunden'],
    ['idle and activated', HUBSPOT, flags({ activated: true }), idle, 'Auf diesem Gerät verbinden'],
    ['idle, configuration required', HUBSPOT, none, idle, 'Anmeldung erforderlich'],
    ['another entry set up', HUBSPOT, none, { kind: 'opening', entryId: 'lexware' }, 'Anmeldung erforderlich'],
    ['credential entry', LEXWARE, none, { kind: 'credential_entry', entryId: 'lexware' }, 'API-Schlüssel lokal eingeben'],
    ['file entry', CSV, none, { kind: 'file_entry', entryId: 'csv' }, 'CSV-Datei lokal auswählen'],
    ['a key being checked', LEXWARE, none, { kind: 'opening', entryId: 'lexware' }, 'Verbindung wird geprüft'],
    ['a browser opening', HUBSPOT, none, { kind: 'opening', entryId: 'hubspot' }, 'Browser wird geöffnet'],
    ['awaiting authorization', HUBSPOT, none, { kind: 'awaiting_authorization', entryId: 'hubspot' }, 'Anmeldung im Browser abschließen'],
    ['opened', HUBSPOT, none, { kind: 'opened', entryId: 'hubspot' }, 'Einrichtung im Browser geöffnet'],
    ['server configuration', HUBSPOT, none, error('server_configuration'), 'Serverfreigabe fehlt'],
    ['authorization timeout', HUBSPOT, none, error('authorization_timeout'), 'Anmeldung nicht abgeschlossen'],
    ['session', HUBSPOT, none, error('session'), 'Sitzung abgelaufen – neu anmelden'],
    ['network, business', HUBSPOT, none, error('network'), 'Verbindungsdienst nicht erreichbar'],
    ['network, telephony', WEBEX, none, error('network', 'webex-calling'), 'Relay nicht erreichbar'],
    ['secure storage', HUBSPOT, none, error('secure_storage'), 'Schlüsselbundzugriff nicht erlaubt'],
    ['local installation', HUBSPOT, none, error('local_installation'), 'Verbindung konnte lokal nicht aktiviert werden'],
    ['browser', HUBSPOT, none, error('browser'), 'Browser konnte nicht geöffnet werden'],
  ])('the detail line with %s', (_case, card, set, setup, text) => {
    expect(catalogCardDetail(card, set, setup).text).toBe(text);
  });

  it.each([
    ['relay_ready', 'Desktop-Zustellung folgt'],
    ['external_pending', 'Externe Abhängigkeit'],
    ['configuration_required', 'Anmeldung erforderlich'],
    ['edge_pending', 'Lokale Laufzeit erforderlich'],
  ] as const)('the availability %s reads %s', (availability, text) => {
    expect(availabilityPresentation(availability)).toBe(text);
  });

  it.each([
    ['saving', HUBSPOT, flags({ selected: true, securePersistencePending: true, persistenceSaving: true }), 'Speichert …', false, false, 'HubSpot sicher speichern'],
    ['a pending persistence', HUBSPOT, flags({ selected: true, securePersistencePending: true }), 'Sicher speichern', false, false, 'HubSpot sicher speichern'],
    ['selected', HUBSPOT, flags({ selected: true, activationLoading: true }), 'Hinzugefügt', true, false, 'HubSpot verbunden'],
    ['activation loading', HUBSPOT, flags({ activationLoading: true }), 'Lädt …', false, true, 'HubSpot wird geladen'],
    ['activation opening', HUBSPOT, flags({ activationOpening: true, activated: true }), 'Aktiviert …', false, true, 'HubSpot verbinden'],
    ['blocked by workspace', HUBSPOT, flags({ blockedByWorkspace: true }), 'Nicht freigeschaltet', false, true, 'HubSpot nicht freigeschaltet'],
    ['unreadable activations', HUBSPOT, flags({ activationUnavailable: true }), 'Gesperrt', false, true, 'HubSpot gesperrt'],
    ['telephony blocked', WEBEX, flags({ telephonyBlocked: true }), 'Nicht verfügbar', false, false, 'Webex Calling nicht verfügbar'],
    ['a local entry opening', LEXWARE, flags({ opening: true }), 'Verbindet …', false, false, 'Lexware Office hinzufügen'],
    ['a browser entry opening', HUBSPOT, flags({ opening: true }), 'Öffnet …', false, false, 'HubSpot hinzufügen'],
    ['activated', HUBSPOT, flags({ activated: true }), 'Verbinden', false, true, 'HubSpot verbinden'],
    ['a refused key', LEXWARE, flags({ selected: true, credentialRefused: true, activated: true }), 'Verbinden', false, true, 'Lexware Office verbinden'],
    ['nothing', HUBSPOT, none, 'Hinzufügen', false, true, 'HubSpot hinzufügen'],
  ])('the button with %s', (_case, card, set, text, checkMark, arrow, label) => {
    expect(catalogActionText(card, set)).toEqual({ text, checkMark, arrow });
    expect(catalogActionLabel(card, set)).toBe(label);
  });
});
