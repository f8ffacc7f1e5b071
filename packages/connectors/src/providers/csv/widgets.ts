import { z } from 'zod/mini';
import { BusinessWidgetDefinitionSchema, type BusinessWidgetDefinition } from '@rir-cti/connector-sdk/widgets';
import { CsvDiscoveryPayloadSchema } from './contracts';

// A CSV file has no fields before it is imported.
export const csvRecommendedWidgets: readonly BusinessWidgetDefinition[] = Object.freeze([]);

const CSV_COLUMNS = { id: 'csv-columns', label: 'CSV-Spalten', order: 10 } as const;

// One field per imported value column, in column order, all off until the user picks them.
export function discoverCsvWidgets(payload: unknown): readonly BusinessWidgetDefinition[] {
  const read = z.safeParse(CsvDiscoveryPayloadSchema, payload);
  if (!read.success) return csvRecommendedWidgets;
  return read.data.columns.map((column, index) =>
    z.parse(BusinessWidgetDefinitionSchema, {
      id: `contact.${column.id}`,
      label: column.label,
      description: `Importierte CSV-Spalte: ${column.label}`,
      presentation: column.presentation,
      popularity: Math.max(0, 1_000 - index),
      defaultEnabled: false,
      catalogSection: CSV_COLUMNS,
      value: { kind: 'property', propertyName: column.id, objectType: 'contact' },
    }),
  );
}
