export type DialerConfiguration = { relayBaseUrl: string; accessToken: string };

// Configuring only stores what later dials use; null makes dials refuse as unavailable.
export type TelephonyDialer = {
  configure(configuration: DialerConfiguration | null): void;
};

let current: DialerConfiguration | null = null;

// The dialer subsystem replaces this with its own instance; the stored configuration is all it needs from the frame.
export const telephonyDialer: TelephonyDialer & { configuration(): DialerConfiguration | null } = {
  configure(configuration) {
    current = configuration;
  },
  configuration: () => current,
};
