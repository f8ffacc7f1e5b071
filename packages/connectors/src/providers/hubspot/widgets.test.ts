import { BusinessWidgetDefinitionListSchema } from '@rir-cti/connector-sdk/widgets';
import { hubspotConnector } from './adapter';
import { hubspotRecommendedWidgets } from './widgets';

// Property lists as HubSpot's properties endpoint answers them.
const property = (name: string, change: Record<string, unknown> = {}) => ({
  name,
  label: name,
  type: 'string',
  fieldType: 'text',
  description: '',
  groupName: 'contactinformation',
  options: [],
  displayOrder: -1,
  calculated: false,
  externalOptions: false,
  hasUniqueValue: false,
  hidden: false,
  hubspotDefined: false,
  modificationMetadata: { archivable: true, readOnlyDefinition: false, readOnlyValue: false },
  formField: true,
  ...change,
});
const list = (...results: unknown[]) => ({ results });
const envelope = (contact?: unknown, company?: unknown) => ({
  operations: [
    ...(contact === undefined ? [] : [{ operationId: 'discover-contact-properties', payload: contact }]),
    ...(company === undefined ? [] : [{ operationId: 'discover-company-properties', payload: company }]),
  ],
});
const discovered = (payload: unknown) => hubspotConnector.discoverWidgets(payload).slice(hubspotRecommendedWidgets.length);

describe('HubSpot recommended widgets', () => {
  it('offers the sixteen fields in two sections', () => {
    expect(hubspotRecommendedWidgets.map((widget) => [widget.id, widget.catalogSection?.id])).toEqual([
      ...['name', 'company', 'email', 'jobtitle', 'lifecycle-stage', 'phone', 'mobilephone', 'latest-note', 'recent-communications', 'open-record'].map((id) => [`contact.${id}`, 'contact']),
      ...['name', 'domain', 'industry', 'annual-revenue', 'employee-count', 'city'].map((id) => [`company.${id}`, 'company']),
    ]);
    expect(hubspotRecommendedWidgets.filter((widget) => widget.defaultEnabled).map((widget) => widget.label)).toEqual([
      'Name',
      'Unternehmen',
      'E-Mail',
      'Position',
      'Lifecycle-Phase',
      'Letzte HubSpot-Notiz',
      'Letzte Kommunikation',
      'In HubSpot öffnen',
    ]);
  });

  it.each([null, 'text', { operations: 'none' }, { results: 'none' }, { operations: [{ operationId: 'discover-contact-attributes', payload: {} }] }])(
    'are all that a payload not of its kind gives (%j)',
    (payload) => {
      expect(hubspotConnector.discoverWidgets(payload)).toEqual(hubspotRecommendedWidgets);
    },
  );
});

describe('HubSpot property discovery', () => {
  it('offers the visible properties of the listed types in German order, contact before company, with their presentation', () => {
    const contact = list(
      property('zustaendig', { label: 'Zuständig', type: 'enumeration', fieldType: 'select' }),
      property('aerztekammer', { label: 'Ärztekammer' }),
      property('fax_phone', { label: 'Faxnummer' }),
      property('direktwahl', { label: 'Direktwahl', type: 'phone_number', fieldType: 'phonenumber' }),
      property('geburtstag', { label: 'Geburtstag', type: 'date', fieldType: 'date' }),
      property('vertragsende', { label: 'Vertragsende', type: 'string', fieldType: 'date' }),
      property('newsletter', { label: 'Newsletter', type: 'bool', fieldType: 'booleancheckbox' }),
      property('umsatz', { label: 'Umsatz', type: 'number', fieldType: 'number', description: '  Umsatz im laufenden Jahr  ' }),
      property('interner_schluessel', { label: 'Interner Schlüssel', hidden: true }),
      property('anhang', { label: 'Anhang', type: 'object_coordinates' }),
    );
    const company = list(property('branche_intern', { label: 'Branche intern' }), property('name', { label: 'Name' }));
    expect(discovered(envelope(contact, company)).map((widget) => [widget.id, widget.label, widget.presentation, widget.catalogSection?.id])).toEqual([
      ['contact.property.aerztekammer', 'Ärztekammer', 'text', 'contact'],
      ['contact.property.direktwahl', 'Direktwahl', 'phone', 'contact'],
      ['contact.property.fax_phone', 'Faxnummer', 'phone', 'contact'],
      ['contact.property.geburtstag', 'Geburtstag', 'date', 'contact'],
      ['contact.property.newsletter', 'Newsletter', 'text', 'contact'],
      ['contact.property.umsatz', 'Umsatz', 'text', 'contact'],
      ['contact.property.vertragsende', 'Vertragsende', 'date', 'contact'],
      ['contact.property.zustaendig', 'Zuständig', 'status', 'contact'],
      ['company.property.branche_intern', 'Branche intern', 'text', 'company'],
    ]);
    const umsatz = discovered(envelope(contact)).find((widget) => widget.id === 'contact.property.umsatz');
    expect(umsatz).toEqual({
      id: 'contact.property.umsatz',
      label: 'Umsatz',
      description: 'Umsatz im laufenden Jahr',
      presentation: 'text',
      popularity: 0,
      defaultEnabled: false,
      catalogSection: { id: 'contact', label: 'Kontaktfelder', order: 10 },
      value: { kind: 'property', propertyName: 'umsatz', objectType: 'contact' },
    });
  });

  it('does not offer again what a recommended widget covers, nor a property twice', () => {
    const contact = list(
      property('email', { label: 'E-Mail-Adresse' }),
      property('company', { label: 'Firma' }),
      property('firstname', { label: 'Vorname' }),
      property('name', { label: 'Name des Kontakts' }),
      property('name', { label: 'Name doppelt' }),
    );
    expect(discovered(envelope(contact, list(property('name'), property('city'), property('company', { label: 'Firma' })))).map((widget) => widget.id)).toEqual([
      'contact.property.name',
      'company.property.company',
    ]);
  });

  it('skips a property outside the schema or whose widget breaks a bound, and keeps the others of its list', () => {
    const contact = list(
      property('BadName', { label: 'Groß geschrieben' }),
      property('double__separator', { label: 'Doppelt' }),
      property('no_label', { label: '   ' }),
      property('long_label', { label: 'L'.repeat(81) }),
      property(`long_${'x'.repeat(100)}`, { label: 'Zu lange Kennung' }),
      { name: 'ohne_typ', label: 'Ohne Typ' },
      property('gut', { label: 'Gut' }),
    );
    expect(discovered(contact).map((widget) => widget.id)).toEqual(['contact.property.gut']);
  });

  it('cuts a long description to 157 characters and "…", and describes a property without one by its label', () => {
    const contact = list(property('lang', { label: 'Lang', description: 'd'.repeat(161) }), property('genau', { label: 'Genau', description: 'e'.repeat(160) }), property('leer', { label: 'Leer' }));
    expect(discovered(contact).map((widget) => widget.description)).toEqual(['e'.repeat(160), `${'d'.repeat(157)}…`, 'Leer']);
  });

  it('reads a bare contact property list as well, and every answer passes the widget list schema', () => {
    const widgets = hubspotConnector.discoverWidgets(list(property('kundennummer', { label: 'Kundennummer' })));
    expect(widgets.at(-1)?.id).toBe('contact.property.kundennummer');
    expect(BusinessWidgetDefinitionListSchema.safeParse(widgets).success).toBe(true);
  });

  it('keeps one list when the other cannot be read', () => {
    expect(discovered(envelope('kaputt', list(property('region', { label: 'Region' })))).map((widget) => widget.id)).toEqual(['company.property.region']);
  });
});
