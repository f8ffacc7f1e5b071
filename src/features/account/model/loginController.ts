import { NormalizedEmailSchema, type DeviceClaim, type DevicePlatform } from '@rir-cti/contracts/identity';
import { IdentitySessionNativeError } from '../../../shared/session/sessionPort';
import { ObservableState } from '../../../shared/state/observableState';
import { IdentityApiError, type IdentityApiClient } from '../api/identityApiClient';
import type { AcceptOutcome } from '../components/InvitationConfirmation';
import { toErrorCopy, toOnboardingErrorCopy } from './errorCopy';

export type RecoveryState = 'available' | 'needs_code' | 'requesting_code' | 'confirming' | 'submitting';
export type OnboardingView = 'choice' | 'create' | 'join';
export type OnboardingState = { onboardingToken: string; view: OnboardingView; pending: boolean };

export type LoginState = {
  readonly email: string | null;
  readonly error: string | null;
  readonly notice: string | null;
  readonly recovery: RecoveryState;
  readonly onboarding: OnboardingState | null;
};

export type LoginPorts = {
  client: Pick<IdentityApiClient, 'requestOtp' | 'verifyOtp' | 'signOutAllDevicesWithOtp' | 'createWorkspace' | 'acceptWorkspaceInvitation'>;
  // Hands the issued session to the session store, then leaves the sign-in page.
  store(session: unknown): Promise<void>;
  home(): Promise<void>;
  installationId(): Promise<string>;
  // A browser preview's installation id belongs to one account; another address gets a new one.
  forgetInstallationId(): void;
  // The forms' fields, emptied where a flow spends or forgets what was typed.
  clearCode(): void;
  clearWorkspaceName(): void;
};

export function devicePlatform(): DevicePlatform {
  return navigator.userAgent.toLowerCase().includes('windows') ? 'windows' : 'macos';
}

const INITIAL: LoginState = { email: null, error: null, notice: null, recovery: 'available', onboarding: null };

// The sign-in page's flow: the code request, the sign-in with the code, signing out every device
// with it, and the onboarding of a new account (create a workspace or join by invitation).
export class LoginController extends ObservableState<LoginState> {
  // Asked once per visit and again for another account; a request awaits it only when it needs it.
  private installationId: Promise<string>;

  constructor(private readonly ports: LoginPorts) {
    super(INITIAL);
    this.installationId = this.requestInstallationId();
  }

  async requestCode(typed: string): Promise<void> {
    const normalized = NormalizedEmailSchema.parse(typed);
    this.update({ error: null });
    try {
      await this.ports.client.requestOtp(normalized);
      this.update({ email: normalized, notice: null, recovery: 'available' });
    } catch (failure) {
      this.update({ error: toErrorCopy(failure) });
    }
  }

  async signIn(otp: string): Promise<void> {
    const { email } = this.getState();
    if (email === null) return;
    this.update({ error: null });
    try {
      const answer = await this.ports.client.verifyOtp({ email, otp, device: await this.deviceClaim() });
      if ('status' in answer) {
        this.update({ onboarding: { onboardingToken: answer.onboardingToken, view: answer.invitationAvailable ? 'join' : 'choice', pending: false } });
        this.ports.clearCode();
        return;
      }
      await this.signedIn(answer);
    } catch (failure) {
      this.update({ error: toErrorCopy(failure) });
    }
  }

  // Once the typed code passed the form's check.
  askSignOutAll(): void {
    this.update({ error: null, recovery: 'confirming' });
  }

  cancelSignOutAll(): void {
    this.update({ recovery: 'available' });
  }

  async confirmSignOutAll(otp: string): Promise<void> {
    const { email } = this.getState();
    if (email === null) return;
    this.update({ recovery: 'submitting' });
    try {
      await this.ports.client.signOutAllDevicesWithOtp(email, otp);
    } catch (failure) {
      this.update({ error: toErrorCopy(failure), recovery: 'available' });
      return;
    }
    // The code is spent; a fresh one lets the user sign in again.
    this.ports.clearCode();
    try {
      await this.ports.client.requestOtp(email);
      this.update({ notice: 'Alle Geräte abgemeldet. Neuer Login-Code gesendet.', recovery: 'available' });
    } catch {
      this.update({ notice: 'Alle Geräte abgemeldet. Für den Login neuen Code anfordern.', recovery: 'needs_code' });
    }
  }

  async requestRecoveryCode(): Promise<void> {
    const { email } = this.getState();
    if (email === null) return;
    this.update({ error: null, notice: null, recovery: 'requesting_code' });
    this.ports.clearCode();
    try {
      await this.ports.client.requestOtp(email);
      this.update({ notice: 'Code aus der E-Mail eingeben und Abmeldung bestätigen.', recovery: 'available' });
    } catch (failure) {
      this.update({ error: toErrorCopy(failure), recovery: 'needs_code' });
    }
  }

  startOver(): void {
    this.ports.forgetInstallationId();
    this.installationId = this.requestInstallationId();
    this.update(INITIAL);
    this.ports.clearCode();
    this.ports.clearWorkspaceName();
  }

  showView(view: OnboardingView): void {
    const { onboarding } = this.getState();
    this.update({ error: null, onboarding: onboarding ? { ...onboarding, view } : onboarding });
  }

  dismissError(): void {
    this.update({ error: null });
  }

  async createWorkspace(displayName: string): Promise<void> {
    const { onboarding } = this.getState();
    if (!onboarding) return;
    this.update({ error: null });
    this.setPending(true);
    try {
      const session = await this.ports.client.createWorkspace({
        onboardingToken: onboarding.onboardingToken,
        displayName: displayName.trim(),
        device: await this.deviceClaim(),
      });
      await this.signedIn(session);
    } catch (failure) {
      this.update({ error: toOnboardingErrorCopy(failure, 'create') });
      this.setPending(false);
    }
  }

  async acceptInvitation(invitationId: string): Promise<AcceptOutcome> {
    const { onboarding } = this.getState();
    if (!onboarding || onboarding.view !== 'join') return 'failed';
    this.update({ error: null });
    this.setPending(true);
    try {
      const session = await this.ports.client.acceptWorkspaceInvitation({
        onboardingToken: onboarding.onboardingToken,
        invitationId,
        device: await this.deviceClaim(),
      });
      await this.signedIn(session);
      return 'succeeded';
    } catch (failure) {
      this.update({ error: toOnboardingErrorCopy(failure, 'join') });
      this.setPending(false);
      const expired = failure instanceof IdentitySessionNativeError || (failure instanceof IdentityApiError && failure.code === 'AUTH_INVALID');
      return expired ? 'reauthentication_required' : 'failed';
    }
  }

  private setPending(pending: boolean): void {
    const { onboarding } = this.getState();
    if (onboarding) this.update({ onboarding: { ...onboarding, pending } });
  }

  private requestInstallationId(): Promise<string> {
    const pending = this.ports.installationId();
    // Awaited only when a request needs it; a failure then shows as that request's failure.
    pending.catch(() => undefined);
    return pending;
  }

  private async deviceClaim(): Promise<DeviceClaim> {
    return { installationId: await this.installationId, platform: devicePlatform() };
  }

  private async signedIn(session: unknown): Promise<void> {
    await this.ports.store(session);
    await this.ports.home();
  }
}
