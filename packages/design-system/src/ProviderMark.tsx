export type ProviderMarkProps = {
  name: string;
  brandColor: string;
  size?: number;
};

// Our own monogram in the provider's brand colour; never the vendor's logo.
export function providerMonogram(name: string): string {
  const words = name.trim().split(/\s+/u).filter((word) => word.length > 0);
  const letters = words.length > 1 ? [words[0], words[1]] : [words[0] ?? ''];
  return letters
    .map((word) => Array.from(word ?? '')[0] ?? '')
    .join('')
    .toLocaleUpperCase('de-DE');
}

export function ProviderMark({ name, brandColor, size = 32 }: ProviderMarkProps) {
  return (
    <span
      className="rir-provider-mark"
      aria-hidden="true"
      style={{ width: size, height: size, backgroundColor: brandColor, fontSize: Math.round(size * 0.4) }}
    >
      {providerMonogram(name)}
    </span>
  );
}
