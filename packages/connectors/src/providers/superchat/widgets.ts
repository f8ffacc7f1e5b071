import { z } from 'zod/mini';
import { cutToUtf16Units } from '@rir-cti/connector-sdk/text';
import { BusinessWidgetDefinitionSchema, type BusinessWidgetDefinition, type BusinessWidgetPresentation } from '@rir-cti/connector-sdk/widgets';
import { germanCollator } from '../../answers';
import { SuperchatContactAttributeDiscoveryResponseSchema, SuperchatWidgetDiscoveryPayloadSchema } from './contracts';

const CONTACT = { id: 'contact', label: 'Kontaktfelder', order: 10 } as const;
const CUSTOM_ATTRIBUTES = { id: 'custom-attributes', label: 'Eigene Kontaktfelder', order: 20 } as const;

const property = (propertyName: string) => ({ kind: 'property', propertyName, objectType: 'contact' }) as const;

export const superchatRecommendedWidgets: readonly BusinessWidgetDefinition[] = [
  {
    id: 'contact.name',
    label: 'Name',
    description: 'Vor- und Nachname aus dem Superchat-Kontaktbuch',
    presentation: 'person',
    popularity: 1_000,
    defaultEnabled: true,
    catalogSection: CONTACT,
    value: { kind: 'combined-properties', propertyNames: ['first_name', 'last_name'], separator: ' ', objectType: 'contact' },
  },
  { id: 'contact.email', label: 'E-Mail', description: 'Erste E-Mail-Adresse des Superchat-Kontakts', presentation: 'email', popularity: 950, defaultEnabled: true, catalogSection: CONTACT, value: property('handle.mail') },
  { id: 'contact.instagram', label: 'Instagram', description: 'Instagram-Kennung des Superchat-Kontakts', presentation: 'text', popularity: 850, defaultEnabled: true, catalogSection: CONTACT, value: property('handle.instagram') },
  { id: 'contact.gender', label: 'Geschlecht', description: 'Hinterlegtes Geschlecht des Superchat-Kontakts', presentation: 'text', popularity: 600, defaultEnabled: false, catalogSection: CONTACT, value: property('gender') },
  { id: 'contact.updated-at', label: 'Aktualisiert', description: 'Zeitpunkt der letzten Änderung im Superchat-Kontaktbuch', presentation: 'date', popularity: 500, defaultEnabled: false, catalogSection: CONTACT, value: property('updated_at') },
  { id: 'contact.phone', label: 'Telefon', description: 'Erste Telefonnummer des Superchat-Kontakts', presentation: 'phone', popularity: 400, defaultEnabled: false, catalogSection: CONTACT, value: property('handle.phone') },
];

const MAXIMUM_ID_BYTES = 50;
const LETTER_A = 'a'.charCodeAt(0);

// Superchat's attribute ids are case-sensitive; widget properties are lower-case identifiers. Each
// UTF-8 byte becomes two letters a to p (its high and low four bits): "A1" gives "attribute.ebdb".
export function customAttributePropertyName(attributeId: string): string | null {
  const bytes = new TextEncoder().encode(attributeId);
  if (bytes.length === 0 || bytes.length > MAXIMUM_ID_BYTES) return null;
  let letters = '';
  for (const byte of bytes) letters += String.fromCharCode(LETTER_A + (byte >> 4), LETTER_A + (byte & 0x0f));
  return `attribute.${letters}`;
}

const MAXIMUM_LABEL = 80;

function presentationOf(type: string): BusinessWidgetPresentation {
  if (type === 'datetime' || type === 'dateonly') return 'date';
  if (type === 'single_select' || type === 'multi_select') return 'status';
  return 'text';
}

// The curated widgets, then one per custom contact attribute in German order of labels. The payload
// is the hydration's envelope or the bare attribute answer.
export function discoverSuperchatWidgets(payload: unknown): readonly BusinessWidgetDefinition[] {
  const envelope = z.safeParse(SuperchatWidgetDiscoveryPayloadSchema, payload);
  if (envelope.success && envelope.data.operations.length === 0) return superchatRecommendedWidgets;
  const answer = z.safeParse(SuperchatContactAttributeDiscoveryResponseSchema, envelope.success ? envelope.data.operations[0]?.payload : payload);
  if (!answer.success) return superchatRecommendedWidgets;
  const seen = new Set<string>();
  const discovered: BusinessWidgetDefinition[] = [];
  for (const attribute of answer.data.results) {
    const propertyName = customAttributePropertyName(attribute.id);
    if (propertyName === null || seen.has(propertyName)) continue;
    const label = attribute.name.length > MAXIMUM_LABEL ? `${cutToUtf16Units(attribute.name, MAXIMUM_LABEL - 3)}…` : attribute.name;
    const widget = z.safeParse(BusinessWidgetDefinitionSchema, {
      id: `contact.${propertyName}`,
      label,
      description: `Superchat-Kontaktfeld: ${label}`,
      presentation: presentationOf(attribute.type),
      popularity: 0,
      defaultEnabled: false,
      catalogSection: CUSTOM_ATTRIBUTES,
      value: { kind: 'property', propertyName, objectType: 'contact' },
    });
    if (!widget.success) continue;
    seen.add(propertyName);
    discovered.push(widget.data);
  }
  return [...superchatRecommendedWidgets, ...discovered.sort((left, right) => germanCollator.compare(left.label, right.label))];
}
