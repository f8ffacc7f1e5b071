import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';

const CONTACT = { id: 'contact', label: 'Kontaktfelder', order: 10 } as const;
const ACCOUNTING = { id: 'accounting', label: 'Buchhaltung', order: 20 } as const;

const computed = (projectionKey: string) => ({ kind: 'computed', projectionKey }) as const;
const property = (propertyName: string) => ({ kind: 'property', propertyName, objectType: 'contact' }) as const;

// Lexware has no field discovery: this list is all there is.
export const lexwareRecommendedWidgets: readonly BusinessWidgetDefinition[] = [
  { id: 'contact.name', label: 'Name', description: 'Person oder Firmenname aus Lexware', presentation: 'person', popularity: 1_000, defaultEnabled: true, catalogSection: CONTACT, value: computed('contact.display-name') },
  { id: 'contact.company', label: 'Firma', description: 'Firmenname des Lexware-Kontakts', presentation: 'company', popularity: 950, defaultEnabled: true, catalogSection: CONTACT, value: property('company.name') },
  {
    id: 'contact.contact-person',
    label: 'Ansprechpartner',
    description: 'Passender oder primärer Ansprechpartner des Lexware-Firmenkontakts',
    presentation: 'person',
    popularity: 925,
    defaultEnabled: false,
    catalogSection: CONTACT,
    value: computed('contact.contact-person'),
  },
  { id: 'contact.email', label: 'E-Mail', description: 'Erste E-Mail-Adresse des Lexware-Kontakts', presentation: 'email', popularity: 900, defaultEnabled: true, catalogSection: CONTACT, value: computed('contact.primary-email') },
  { id: 'contact.customer-number', label: 'Kundennummer', description: 'Kundennummer aus Lexware', presentation: 'text', popularity: 850, defaultEnabled: true, catalogSection: CONTACT, value: property('roles.customer.number') },
  {
    id: 'accounting.open-amount',
    label: 'Offener Betrag',
    description: 'Summe offener Ausgangsrechnungen in Lexware',
    presentation: 'status',
    popularity: 800,
    defaultEnabled: true,
    catalogSection: ACCOUNTING,
    value: computed('accounting.open-amount'),
  },
  {
    id: 'accounting.recent-vouchers',
    label: 'Letzte Belege',
    description: 'Die drei neuesten Ausgangsrechnungen aus Lexware',
    presentation: 'activity-list',
    popularity: 750,
    defaultEnabled: true,
    catalogSection: ACCOUNTING,
    value: computed('accounting.recent-vouchers'),
  },
  { id: 'contact.city', label: 'Ort', description: 'Ort der ersten Lexware-Rechnungsadresse', presentation: 'text', popularity: 650, defaultEnabled: false, catalogSection: CONTACT, value: computed('contact.city') },
  { id: 'contact.vendor-number', label: 'Lieferantennummer', description: 'Lieferantennummer aus Lexware', presentation: 'text', popularity: 550, defaultEnabled: false, catalogSection: CONTACT, value: property('roles.vendor.number') },
  { id: 'contact.roles', label: 'Rolle', description: 'Kunden- und Lieferantenrolle in Lexware', presentation: 'status', popularity: 500, defaultEnabled: false, catalogSection: CONTACT, value: computed('contact.roles') },
  { id: 'contact.note', label: 'Notiz', description: 'Notiz des Lexware-Kontakts', presentation: 'note', popularity: 400, defaultEnabled: false, catalogSection: CONTACT, value: property('note') },
  { id: 'contact.open-record', label: 'In Lexware öffnen', description: 'Öffnet den Kontakt direkt in Lexware', presentation: 'link', popularity: 700, defaultEnabled: true, catalogSection: CONTACT, value: { kind: 'record-link' } },
];
