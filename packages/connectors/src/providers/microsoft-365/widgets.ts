import type { BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';

const SECTION = { id: 'contact', label: 'Outlook-Kontaktfelder', order: 10 } as const;

const computed = (projectionKey: string) => ({ kind: 'computed', projectionKey }) as const;

export const microsoft365RecommendedWidgets: readonly BusinessWidgetDefinition[] = (
  [
    { id: 'contact.name', label: 'Name', description: 'Anzeigename des Outlook-Kontakts', presentation: 'person', popularity: 1_000, defaultEnabled: true, value: computed('contact.display-name') },
    { id: 'contact.company', label: 'Firma', description: 'Firma des Outlook-Kontakts', presentation: 'company', popularity: 950, defaultEnabled: true, value: computed('contact.company-name') },
    { id: 'contact.email', label: 'E-Mail', description: 'Erste E-Mail-Adresse des Outlook-Kontakts', presentation: 'email', popularity: 900, defaultEnabled: true, value: computed('contact.primary-email') },
    { id: 'contact.jobtitle', label: 'Position', description: 'Berufsbezeichnung des Outlook-Kontakts', presentation: 'text', popularity: 850, defaultEnabled: true, value: computed('contact.job-title') },
    {
      id: 'contact.department',
      label: 'Abteilung',
      description: 'Abteilung des Outlook-Kontakts',
      presentation: 'text',
      popularity: 800,
      defaultEnabled: false,
      value: { kind: 'property', propertyName: 'department', objectType: 'contact' },
    },
    { id: 'contact.phone', label: 'Telefon', description: 'Passende Rufnummer des Outlook-Kontakts', presentation: 'phone', popularity: 750, defaultEnabled: false, value: computed('contact.matched-phone') },
    { id: 'contact.city', label: 'Ort', description: 'Ort der geschäftlichen Outlook-Adresse', presentation: 'text', popularity: 700, defaultEnabled: false, value: computed('contact.business-city') },
    { id: 'contact.categories', label: 'Kategorien', description: 'Outlook-Kategorien des Kontakts', presentation: 'status', popularity: 600, defaultEnabled: false, value: computed('contact.categories') },
    { id: 'contact.note', label: 'Notiz', description: 'Persönliche Notiz zum Outlook-Kontakt', presentation: 'note', popularity: 500, defaultEnabled: false, value: computed('contact.personal-notes') },
    { id: 'contact.last-modified', label: 'Zuletzt geändert', description: 'Letzte Änderung des Outlook-Kontakts', presentation: 'date', popularity: 400, defaultEnabled: false, value: computed('contact.last-modified') },
  ] satisfies Omit<BusinessWidgetDefinition, 'catalogSection'>[]
).map((widget) => ({ ...widget, catalogSection: SECTION }));
