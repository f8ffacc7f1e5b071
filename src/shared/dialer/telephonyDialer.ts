import { z } from 'zod/mini';
import { errorCode } from '@rir-cti/contracts/failureCode';
import { E164PhoneNumberSchema, ProviderKeySchema, TelephonyDialResponseSchema } from '@rir-cti/contracts/relay';
import * as shellClient from '../shell/shellClient';

export type DialerConfiguration = { relayBaseUrl: string; accessToken: string };

export const DialInputSchema = z.strictObject({
  providerKey: ProviderKeySchema,
  phoneNumber: E164PhoneNumberSchema,
});
export type DialInput = z.infer<typeof DialInputSchema>;

export type TelephonyDialErrorCode = 'invalid_number' | 'unavailable' | 'busy' | 'unknown_outcome';

export class TelephonyDialError extends Error {
  readonly code: TelephonyDialErrorCode;
  constructor(code: TelephonyDialErrorCode) {
    super('Call could not be started');
    this.name = 'TelephonyDialError';
    this.code = code;
  }
}

export type DialerShell = Pick<typeof shellClient, 'invoke'>;

const NOT_STARTED = new Set(['TELEPHONY_UNAVAILABLE', 'TELEPHONY_FORBIDDEN']);

// The only way to start an outgoing call: one dial at a time per window, a fresh request id each
// time, no retry and no other provider. Anything but a clear refusal may have started a call.
export class TelephonyDialer {
  private session: DialerConfiguration | null = null;
  private inFlight = false;
  private readonly shell: DialerShell;
  private readonly newRequestId: () => string;

  constructor(shell: DialerShell = shellClient, newRequestId: () => string = () => crypto.randomUUID()) {
    this.shell = shell;
    this.newRequestId = newRequestId;
  }

  configure(configuration: DialerConfiguration | null): void {
    this.session = configuration;
  }

  configuration(): DialerConfiguration | null {
    return this.session;
  }

  async dial(input: DialInput): Promise<void> {
    const parsed = DialInputSchema.safeParse(input);
    if (!parsed.success) throw new TelephonyDialError('invalid_number');
    const session = this.session;
    if (session === null) throw new TelephonyDialError('unavailable');
    if (this.inFlight) throw new TelephonyDialError('busy');
    this.inFlight = true;
    try {
      const { providerKey, phoneNumber } = parsed.data;
      let reply: unknown;
      try {
        reply = await this.shell.invoke('dial_telephony_number', {
          relayBaseUrl: session.relayBaseUrl,
          accessToken: session.accessToken,
          providerKey,
          phoneNumber,
          requestId: this.newRequestId(),
        });
      } catch (error) {
        const code = errorCode(error);
        throw new TelephonyDialError(code !== null && NOT_STARTED.has(code) ? 'unavailable' : 'unknown_outcome');
      }
      const answer = TelephonyDialResponseSchema.safeParse(reply);
      if (!answer.success || answer.data.providerKey !== providerKey) throw new TelephonyDialError('unknown_outcome');
    } finally {
      this.inFlight = false;
    }
  }
}

// What the frame needs of it: the session follows the signed-in user.
export type DialerConfigurationPort = Pick<TelephonyDialer, 'configure'>;

export const telephonyDialer = new TelephonyDialer();
