import { normalizeContactSearchPhone } from '@rir-cti/connector-sdk/contactSearch';
import { withoutFormatCharacters } from '@rir-cti/connector-sdk/phone';

const TRAILING_EXTENSION = /\s*(?:ext\.?|x|durchwahl)\s*\d+$/iu;

// A number as a HubSpot user typed it, in international form or null; an extension written in
// words is dropped, since the caller is the number without it.
export function normalizeHubSpotPhoneNumber(value: string): string | null {
  return normalizeContactSearchPhone(withoutFormatCharacters(value).trim().replace(TRAILING_EXTENSION, ''));
}
