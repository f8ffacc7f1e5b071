import { z } from 'zod/mini';
import { BusinessWidgetDefinitionSchema, type BusinessWidgetDefinition, type BusinessWidgetPresentation } from '@rir-cti/connector-sdk/widgets';
import { cutToUtf16Units } from '@rir-cti/connector-sdk/text';
import { germanCollator } from '../../answers';
import {
  HUBSPOT_DISCOVERY_OPERATIONS,
  HubSpotDiscoveryEnvelopeSchema,
  HubSpotPropertyListSchema,
  type HubSpotProperty,
} from './contracts';

type ObjectType = 'contact' | 'company';

const SECTIONS = {
  contact: { id: 'contact', label: 'Kontaktfelder', order: 10 },
  company: { id: 'company', label: 'Unternehmensfelder', order: 20 },
} as const;

type Recommended = {
  id: string;
  label: string;
  description: string;
  presentation: BusinessWidgetPresentation;
  popularity: number;
  defaultEnabled: boolean;
  value: BusinessWidgetDefinition['value'];
};

const contactProperty = (propertyName: string) => ({ kind: 'property', propertyName, objectType: 'contact' }) as const;
const companyProperty = (propertyName: string) => ({ kind: 'property', propertyName, objectType: 'company' }) as const;

const contactWidgets: Recommended[] = [
  {
    id: 'contact.name',
    label: 'Name',
    description: 'Vor- und Nachname des Kontakts',
    presentation: 'person',
    popularity: 1_000,
    defaultEnabled: true,
    value: { kind: 'combined-properties', propertyNames: ['firstname', 'lastname'], separator: ' ', objectType: 'contact' },
  },
  { id: 'contact.company', label: 'Unternehmen', description: 'Unternehmen des Kontakts', presentation: 'company', popularity: 950, defaultEnabled: true, value: contactProperty('company') },
  { id: 'contact.email', label: 'E-Mail', description: 'Primäre E-Mail-Adresse', presentation: 'email', popularity: 900, defaultEnabled: true, value: contactProperty('email') },
  { id: 'contact.jobtitle', label: 'Position', description: 'Position des Kontakts', presentation: 'text', popularity: 850, defaultEnabled: true, value: contactProperty('jobtitle') },
  {
    id: 'contact.lifecycle-stage',
    label: 'Lifecycle-Phase',
    description: 'Aktuelle Lifecycle-Phase',
    presentation: 'status',
    popularity: 800,
    defaultEnabled: true,
    value: contactProperty('lifecyclestage'),
  },
  { id: 'contact.phone', label: 'Telefonnummer', description: 'Telefonnummer aus HubSpot', presentation: 'phone', popularity: 750, defaultEnabled: false, value: contactProperty('phone') },
  { id: 'contact.mobilephone', label: 'Mobilnummer', description: 'Mobilnummer aus HubSpot', presentation: 'phone', popularity: 700, defaultEnabled: false, value: contactProperty('mobilephone') },
  {
    id: 'contact.latest-note',
    label: 'Letzte HubSpot-Notiz',
    description: 'Zuletzt am Kontakt gespeicherte HubSpot-Notiz',
    presentation: 'note',
    popularity: 975,
    defaultEnabled: true,
    value: { kind: 'computed', projectionKey: 'latest-note' },
  },
  {
    id: 'contact.recent-communications',
    label: 'Letzte Kommunikation',
    description: 'Die letzten drei Aktivitäten des Kontakts',
    presentation: 'activity-list',
    popularity: 970,
    defaultEnabled: true,
    value: { kind: 'computed', projectionKey: 'recent-communications' },
  },
  {
    id: 'contact.open-record',
    label: 'In HubSpot öffnen',
    description: 'Gefundenen Kontakt in HubSpot öffnen',
    presentation: 'link',
    popularity: 1_000,
    defaultEnabled: true,
    value: { kind: 'record-link' },
  },
];

const companyWidgets: Recommended[] = [
  {
    id: 'company.name',
    label: 'Unternehmensname (verknüpft)',
    description: 'Name des verknüpften Unternehmens',
    presentation: 'company',
    popularity: 940,
    defaultEnabled: false,
    value: companyProperty('name'),
  },
  { id: 'company.domain', label: 'Domain', description: 'Domain des verknüpften Unternehmens', presentation: 'text', popularity: 800, defaultEnabled: false, value: companyProperty('domain') },
  { id: 'company.industry', label: 'Branche', description: 'Branche des verknüpften Unternehmens', presentation: 'status', popularity: 850, defaultEnabled: false, value: companyProperty('industry') },
  {
    id: 'company.annual-revenue',
    label: 'Jahresumsatz',
    description: 'Jahresumsatz des verknüpften Unternehmens',
    presentation: 'text',
    popularity: 900,
    defaultEnabled: false,
    value: companyProperty('annualrevenue'),
  },
  {
    id: 'company.employee-count',
    label: 'Anzahl Beschäftigte',
    description: 'Anzahl der Beschäftigten des verknüpften Unternehmens',
    presentation: 'text',
    popularity: 820,
    defaultEnabled: false,
    value: companyProperty('numberofemployees'),
  },
  { id: 'company.city', label: 'Standort', description: 'Ort des verknüpften Unternehmens', presentation: 'text', popularity: 700, defaultEnabled: false, value: companyProperty('city') },
];

export const hubspotRecommendedWidgets: readonly BusinessWidgetDefinition[] = [
  ...contactWidgets.map((widget) => ({ ...widget, catalogSection: SECTIONS.contact })),
  ...companyWidgets.map((widget) => ({ ...widget, catalogSection: SECTIONS.company })),
];

// The properties a widget reads, with the record kind they belong to; computed and record-link
// widgets read none.
export function widgetProperties(widget: BusinessWidgetDefinition): { objectType: ObjectType; names: readonly string[] } | null {
  const { value } = widget;
  if (value.kind === 'property') return { objectType: value.objectType === 'company' ? 'company' : 'contact', names: [value.propertyName] };
  if (value.kind === 'combined-properties') return { objectType: value.objectType === 'company' ? 'company' : 'contact', names: value.propertyNames };
  return null;
}

export const isCompanyWidget = (widget: BusinessWidgetDefinition) => widgetProperties(widget)?.objectType === 'company';
export const isContactWidget = (widget: BusinessWidgetDefinition) => widgetProperties(widget)?.objectType === 'contact';

const DISCOVERABLE_TYPES = new Set(['bool', 'date', 'datetime', 'enumeration', 'number', 'phone_number', 'string']);
const MAXIMUM_DESCRIPTION = 160;

function presentationOf(property: HubSpotProperty): BusinessWidgetPresentation {
  if (property.name.includes('phone') || property.type === 'phone_number') return 'phone';
  if (property.name === 'email') return 'email';
  if (property.name === 'company') return 'company';
  if (property.type === 'date' || property.type === 'datetime' || property.fieldType === 'date') return 'date';
  if (property.type === 'enumeration' || property.fieldType === 'select') return 'status';
  return 'text';
}

function described(text: string): string {
  return text.length > MAXIMUM_DESCRIPTION ? `${cutToUtf16Units(text, MAXIMUM_DESCRIPTION - 3)}…` : text;
}

function discoveredWidgets(list: unknown, objectType: ObjectType): BusinessWidgetDefinition[] {
  const read = z.safeParse(HubSpotPropertyListSchema, list);
  if (!read.success) return [];
  const covered = new Set(
    hubspotRecommendedWidgets.flatMap((widget) => {
      const properties = widgetProperties(widget);
      return properties?.objectType === objectType ? properties.names : [];
    }),
  );
  const seen = new Set<string>();
  const widgets: BusinessWidgetDefinition[] = [];
  for (const property of read.data.results) {
    if (property.hidden === true || !DISCOVERABLE_TYPES.has(property.type) || covered.has(property.name) || seen.has(property.name)) continue;
    const description = (property.description ?? '').trim();
    const candidate = z.safeParse(BusinessWidgetDefinitionSchema, {
      id: `${objectType}.property.${property.name}`,
      label: property.label,
      description: described(description.length > 0 ? description : property.label),
      presentation: presentationOf(property),
      popularity: 0,
      defaultEnabled: false,
      catalogSection: SECTIONS[objectType],
      value: { kind: 'property', propertyName: property.name, objectType },
    });
    // A property whose widget breaks a bound (a label over 80 characters) is left out alone.
    if (!candidate.success) continue;
    seen.add(property.name);
    widgets.push(candidate.data);
  }
  return widgets.sort((left, right) => germanCollator.compare(left.label, right.label));
}

// The recommended widgets, then the discovered contact and company properties. The payload is the
// hydration's envelope of both property lists, or a bare contact property list.
export function discoverHubSpotWidgets(payload: unknown): readonly BusinessWidgetDefinition[] {
  const envelope = z.safeParse(HubSpotDiscoveryEnvelopeSchema, payload);
  let contactList: unknown = payload;
  let companyList: unknown;
  if (envelope.success) {
    const listOf = (operationId: string) => envelope.data.operations.find((operation) => operation.operationId === operationId)?.payload;
    contactList = listOf(HUBSPOT_DISCOVERY_OPERATIONS.contact);
    companyList = listOf(HUBSPOT_DISCOVERY_OPERATIONS.company);
  }
  return [...hubspotRecommendedWidgets, ...discoveredWidgets(contactList, 'contact'), ...discoveredWidgets(companyList, 'company')];
}
