import { z } from 'zod/mini';
import { BusinessWidgetDefinitionSchema, type BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { CsvDiscoveryPayloadSchema, type CsvDiscoveryPayload } from './contracts';

// A CSV file has no fields before it is imported.
export const csvRecommendedWidgets: readonly BusinessWidgetDefinition[] = Object.freeze([]);

const CSV_COLUMNS = { id: 'csv-columns', label: 'CSV-Spalten', order: 10 } as const;
const CSV_NAME_WIDGET_ID = 'contact.name';
// The most columns one combined field joins.
const MAXIMUM_NAME_COLUMNS = 8;

// The caller's name as the contact search builds it, without the company columns, so that the
// pop-up names a CSV caller without a designer step.
function nameWidget(columns: CsvDiscoveryPayload['columns']): BusinessWidgetDefinition[] {
  const names = columns.filter((column) => column.presentation === 'person').map((column) => column.id);
  const [first] = names;
  if (first === undefined) return [];
  const value =
    names.length === 1
      ? { kind: 'property' as const, propertyName: first, objectType: 'contact' }
      : { kind: 'combined-properties' as const, propertyNames: names.slice(0, MAXIMUM_NAME_COLUMNS), separator: ' ', objectType: 'contact' };
  return [
    z.parse(BusinessWidgetDefinitionSchema, {
      id: CSV_NAME_WIDGET_ID,
      label: 'Name',
      description: 'Name aus den Personenspalten der CSV-Datei',
      presentation: 'person',
      popularity: 1_000,
      defaultEnabled: true,
      catalogSection: CSV_COLUMNS,
      value,
    }),
  ];
}

// The name field, then one field per imported value column in column order; the company columns
// start on, every other column off until the user picks it.
export function discoverCsvWidgets(payload: unknown): readonly BusinessWidgetDefinition[] {
  const read = z.safeParse(CsvDiscoveryPayloadSchema, payload);
  if (!read.success) return csvRecommendedWidgets;
  const columns = read.data.columns.map((column, index) =>
    z.parse(BusinessWidgetDefinitionSchema, {
      id: `contact.${column.id}`,
      label: column.label,
      description: `Importierte CSV-Spalte: ${column.label}`,
      presentation: column.presentation,
      popularity: Math.max(0, 1_000 - index),
      defaultEnabled: column.presentation === 'company',
      catalogSection: CSV_COLUMNS,
      value: { kind: 'property', propertyName: column.id, objectType: 'contact' },
    }),
  );
  return [...nameWidget(read.data.columns), ...columns];
}
