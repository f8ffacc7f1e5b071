import type { IntegrationCatalogEntry } from '../model/integrationCatalog';

// The entry's image, or the first character of its name on the brand colour.
export function IntegrationMark({ entry, size = 36 }: { entry: IntegrationCatalogEntry; size?: number }) {
  if (entry.markDataUrl !== null) {
    return <img className="integration-mark" src={entry.markDataUrl} alt={entry.name} width={size} height={size} />;
  }
  return (
    <span
      className="integration-mark integration-mark--letter"
      role="img"
      aria-label={entry.name}
      style={{ width: size, height: size, backgroundColor: entry.brandColor ?? '#5f5e5a', fontSize: Math.round(size * 0.45) }}
    >
      {Array.from(entry.name)[0] ?? ''}
    </span>
  );
}
