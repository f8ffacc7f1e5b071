import {
  BusinessOAuthInstallStatusSchema,
  BusinessOAuthPreparationSchema,
  BusinessOAuthRefreshPreparationSchema,
  SealedBusinessCredentialEnvelopeSchema,
  type BusinessOAuthInstallStatus,
  type BusinessOAuthPreparation,
  type BusinessOAuthRefreshPreparation,
  type SealedBusinessCredentialEnvelope,
} from '@rir-cti/contracts/businessOAuth';
import { errorCode } from '@rir-cti/contracts/failureCode';
import type { z } from 'zod/mini';
import * as shellClient from '../shell/shellClient';
import { BUSINESS_OAUTH_NATIVE_UNAVAILABLE, BusinessOAuthNativeError, NATIVE_ERROR } from './providerErrors';

export type BusinessOAuthNativePort = {
  prepare(providerKey: string): Promise<BusinessOAuthPreparation>;
  complete(providerKey: string, envelope: SealedBusinessCredentialEnvelope, brokerPublicKey: string): Promise<BusinessOAuthInstallStatus>;
  prepareRefresh(providerKey: string): Promise<BusinessOAuthRefreshPreparation>;
};

export type BusinessOAuthShell = {
  isInsideDesktopShell(): boolean;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
};

const BUSINESS_CODE = /^BUSINESS_[A-Z0-9_]+$/u;

export function createBusinessOAuthNativePort(shell: BusinessOAuthShell = shellClient): BusinessOAuthNativePort {
  const call = async <T>(command: string, args: Record<string, unknown>, reply: z.ZodMiniType<T>): Promise<T> => {
    if (!shell.isInsideDesktopShell()) throw new BusinessOAuthNativeError(BUSINESS_OAUTH_NATIVE_UNAVAILABLE);
    let answer: unknown;
    try {
      answer = await shell.invoke(command, args);
    } catch (reason) {
      const code = errorCode(reason);
      throw new BusinessOAuthNativeError(code !== null && BUSINESS_CODE.test(code) ? code : NATIVE_ERROR);
    }
    const parsed = reply.safeParse(answer);
    if (!parsed.success) throw new BusinessOAuthNativeError(NATIVE_ERROR);
    return parsed.data;
  };
  return {
    prepare: (providerKey) => call('prepare_business_oauth', { providerKey }, BusinessOAuthPreparationSchema),
    async complete(providerKey, envelope, brokerPublicKey) {
      if (!shell.isInsideDesktopShell()) throw new BusinessOAuthNativeError(BUSINESS_OAUTH_NATIVE_UNAVAILABLE);
      if (!SealedBusinessCredentialEnvelopeSchema.safeParse(envelope).success) throw new BusinessOAuthNativeError(NATIVE_ERROR);
      return call('complete_business_oauth', { providerKey, brokerPublicKey, envelope }, BusinessOAuthInstallStatusSchema);
    },
    prepareRefresh: (providerKey) => call('prepare_business_oauth_refresh', { providerKey }, BusinessOAuthRefreshPreparationSchema),
  };
}

export const businessOAuthNativePort: BusinessOAuthNativePort = createBusinessOAuthNativePort();
