// Texts baked in by the bundler at build time (see vite.config.ts); null means unset.
export type BuildSettings = {
  readonly appChannel: string | null;
  readonly identityBaseUrl: string | null;
  readonly relayBaseUrl: string | null;
  readonly configurationBaseUrl: string | null;
  readonly businessOAuthBaseUrl: string | null;
};

declare const __VIR_BUILD_SETTINGS__: BuildSettings;

export const buildSettings: BuildSettings = Object.freeze({ ...__VIR_BUILD_SETTINGS__ });

// True only when the UI runs from the development server.
export const developmentBuild: boolean = import.meta.env.DEV;
