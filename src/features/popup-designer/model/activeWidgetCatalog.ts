import { POPUP_WIDGET_PRESENTATIONS, type IntegrationWidgetGroup, type PopupWidgetPresentation } from '@rir-cti/popup-sdk/layout';
import type { BusinessConnectorSnapshot } from '../../../shared/provider-connections/businessConnectorRuntime';

// What the designer needs of a provider catalog entry: its logo and colour.
export type ProviderMarks = { readonly id: string; readonly markDataUrl?: string | null; readonly brandColor?: string | null };

const PRESENTATIONS: ReadonlySet<string> = new Set(POPUP_WIDGET_PRESENTATIONS);

// The fields of the connected connectors, one group per connected snapshot in snapshot order.
export function projectActiveIntegrationWidgetGroups(
  snapshots: readonly BusinessConnectorSnapshot[],
  catalog: readonly ProviderMarks[],
): IntegrationWidgetGroup[] {
  return snapshots
    .filter((snapshot) => snapshot.connected)
    .map((snapshot) => {
      const entry = catalog.find((candidate) => candidate.id === snapshot.providerKey);
      return {
        integrationId: snapshot.providerKey,
        integrationName: snapshot.displayName,
        markDataUrl: entry?.markDataUrl ?? null,
        brandColor: entry?.brandColor ?? null,
        widgets: snapshot.widgets.map((widget) => ({
          id: widget.id,
          label: widget.label,
          description: widget.description,
          ...(PRESENTATIONS.has(widget.presentation) ? { presentation: widget.presentation as PopupWidgetPresentation } : {}),
          popularity: widget.popularity,
          defaultEnabled: widget.defaultEnabled,
          ...(widget.catalogSection ? { catalogSection: widget.catalogSection } : {}),
        })),
      };
    });
}
