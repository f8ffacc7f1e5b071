import { useEffect, useState } from 'react';
import type { FeatureNavigationAttention } from '../shared/feature-manifest/featureManifest';

export function NavigationAttention({ source }: { source: FeatureNavigationAttention }) {
  const [visible, setVisible] = useState(false);

  useEffect(() => {
    let active = true;
    const load = () => {
      source.load().then(
        (show) => {
          if (active) setVisible(show);
        },
        () => {
          if (active) setVisible(false);
        },
      );
    };
    load();
    const unsubscribe = source.subscribe(load);
    return () => {
      active = false;
      unsubscribe();
    };
  }, [source]);

  if (!visible) return null;
  return (
    <span className="navigation-attention" role="img" aria-label={source.label} title={source.label}>
      <span className="navigation-attention-dot" />
    </span>
  );
}
