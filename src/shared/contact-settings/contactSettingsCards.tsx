import type { ComponentType } from 'react';

// What the settings page hands the two contact cards; the contacts subsystem defines the operations.
export type ContactActions = Record<string, unknown>;

export type ContactSettingsCard = ComponentType<{ port: ContactActions }>;

// Filled in by the contacts subsystem with its capture and destination cards; until then the
// settings page simply has no contact cards.
export const contactActions: ContactActions = Object.freeze({});
export const UnknownCallerSettings: ContactSettingsCard = () => null;
export const ContactDestinationSettings: ContactSettingsCard = () => null;
