import { NormalizedEmailSchema, OtpCodeSchema, type DeviceClaim, type DevicePlatform } from '@rir-cti/contracts/identity';
import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { TextField } from '@rir-cti/design-system/TextField';
import logoUrl from '@rir-cti/design-system/brand/vir-evazove-logo.svg';
import { useNavigate } from '@tanstack/react-router';
import { useState } from 'react';
import { useForm } from 'react-hook-form';
import { z } from 'zod/mini';
import { getInstallationId, rotateBrowserPreviewInstallationIdForAccountChange } from '../../../shared/installation/installationId';
import { useSession } from '../../../shared/session/SessionProvider';
import { IdentitySessionNativeError } from '../../../shared/session/sessionPort';
import { IdentityApiError, identityApiClient, type IdentityApiClient } from '../api/identityApiClient';
import { InvitationConfirmation, type AcceptOutcome } from '../components/InvitationConfirmation';
import { toErrorCopy, toOnboardingErrorCopy } from '../model/errorCopy';
import './login.css';

type RecoveryState = 'available' | 'needs_code' | 'requesting_code' | 'confirming' | 'submitting';
type OnboardingState = { onboardingToken: string; view: 'choice' | 'create' | 'join'; pending: boolean };

export const OtpFormSchema = z.strictObject({ otp: OtpCodeSchema });
export const WorkspaceFormSchema = z.strictObject({ displayName: z.string().check(z.trim(), z.minLength(1), z.maxLength(120)) });

function devicePlatform(): DevicePlatform {
  return navigator.userAgent.toLowerCase().includes('windows') ? 'windows' : 'macos';
}

function requestInstallationId(): Promise<string> {
  const pending = getInstallationId();
  // Awaited only when a request needs it; a failure then shows as that request's failure.
  pending.catch(() => undefined);
  return pending;
}

export default function LoginPage({ client = identityApiClient }: { client?: IdentityApiClient }) {
  const { store } = useSession();
  const navigate = useNavigate();
  const [email, setEmail] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [recovery, setRecovery] = useState<RecoveryState>('available');
  const [onboarding, setOnboarding] = useState<OnboardingState | null>(null);
  // Asked once per visit and again for another account; a request awaits it only when it needs it.
  const [installationId, setInstallationId] = useState(requestInstallationId);

  const emailForm = useForm<{ email: string }>({ defaultValues: { email: '' } });
  const codeForm = useForm<{ otp: string }>({ defaultValues: { otp: '' } });
  const workspaceForm = useForm<{ displayName: string }>({ defaultValues: { displayName: '' } });

  const deviceClaim = async (): Promise<DeviceClaim> => ({
    installationId: await installationId,
    platform: devicePlatform(),
  });

  const signedIn = async (session: unknown) => {
    await store(session);
    await navigate({ to: '/' });
  };

  const requestCode = emailForm.handleSubmit(async ({ email: typed }) => {
    const normalized = NormalizedEmailSchema.parse(typed);
    setError(null);
    try {
      await client.requestOtp(normalized);
      setEmail(normalized);
      setNotice(null);
      setRecovery('available');
    } catch (failure) {
      setError(toErrorCopy(failure));
    }
  });

  const signIn = codeForm.handleSubmit(async ({ otp }) => {
    if (email === null) return;
    setError(null);
    try {
      const answer = await client.verifyOtp({ email, otp, device: await deviceClaim() });
      if ('status' in answer) {
        setOnboarding({ onboardingToken: answer.onboardingToken, view: answer.invitationAvailable ? 'join' : 'choice', pending: false });
        codeForm.reset();
        return;
      }
      await signedIn(answer);
    } catch (failure) {
      setError(toErrorCopy(failure));
    }
  });

  const askSignOutAll = async () => {
    if (!(await codeForm.trigger('otp'))) return;
    setError(null);
    setRecovery('confirming');
  };

  const confirmSignOutAll = async () => {
    if (email === null) return;
    setRecovery('submitting');
    try {
      await client.signOutAllDevicesWithOtp(email, codeForm.getValues('otp'));
    } catch (failure) {
      setError(toErrorCopy(failure));
      setRecovery('available');
      return;
    }
    // The code is spent; a fresh one lets the user sign in again.
    codeForm.reset();
    try {
      await client.requestOtp(email);
      setNotice('Alle Geräte abgemeldet. Neuer Login-Code gesendet.');
      setRecovery('available');
    } catch {
      setNotice('Alle Geräte abgemeldet. Für den Login neuen Code anfordern.');
      setRecovery('needs_code');
    }
  };

  const requestRecoveryCode = async () => {
    if (email === null) return;
    setError(null);
    setNotice(null);
    setRecovery('requesting_code');
    codeForm.reset();
    try {
      await client.requestOtp(email);
      setNotice('Code aus der E-Mail eingeben und Abmeldung bestätigen.');
      setRecovery('available');
    } catch (failure) {
      setError(toErrorCopy(failure));
      setRecovery('needs_code');
    }
  };

  const startOver = () => {
    rotateBrowserPreviewInstallationIdForAccountChange();
    setInstallationId(requestInstallationId());
    setEmail(null);
    setOnboarding(null);
    setError(null);
    setNotice(null);
    setRecovery('available');
    codeForm.reset();
    workspaceForm.reset();
  };

  const showView = (view: OnboardingState['view']) => {
    setError(null);
    setOnboarding((current) => (current ? { ...current, view } : current));
  };

  const setPending = (pending: boolean) => setOnboarding((current) => (current ? { ...current, pending } : current));

  const createWorkspace = workspaceForm.handleSubmit(async ({ displayName }) => {
    if (!onboarding) return;
    setError(null);
    setPending(true);
    try {
      const session = await client.createWorkspace({
        onboardingToken: onboarding.onboardingToken,
        displayName: displayName.trim(),
        device: await deviceClaim(),
      });
      await signedIn(session);
    } catch (failure) {
      setError(toOnboardingErrorCopy(failure, 'create'));
      setPending(false);
    }
  });

  const acceptInvitation = async (invitationId: string): Promise<AcceptOutcome> => {
    if (!onboarding || onboarding.view !== 'join') return 'failed';
    setError(null);
    setPending(true);
    try {
      const session = await client.acceptWorkspaceInvitation({ onboardingToken: onboarding.onboardingToken, invitationId, device: await deviceClaim() });
      await signedIn(session);
      return 'succeeded';
    } catch (failure) {
      setError(toOnboardingErrorCopy(failure, 'join'));
      setPending(false);
      const expired = failure instanceof IdentitySessionNativeError || (failure instanceof IdentityApiError && failure.code === 'AUTH_INVALID');
      return expired ? 'reauthentication_required' : 'failed';
    }
  };

  const title = onboarding === null ? 'Willkommen zurück' : onboarding.view === 'join' ? 'Einladung annehmen' : 'Workspace einrichten';
  const pending = onboarding?.pending ?? false;
  const codeRunning = codeForm.formState.isSubmitting;

  return (
    <div className="login">
      <Surface className={onboarding ? 'login-card login-card--wide' : 'login-card'}>
        <img className="login-logo" src={logoUrl} alt="Vir-Evazove" />
        <h1>{title}</h1>

        {onboarding === null && email === null ? (
          <form className="login-form" onSubmit={requestCode} noValidate>
            <TextField
              label="E-Mail"
              type="email"
              autoComplete="email"
              autoFocus
              error={emailForm.formState.errors.email ? 'E-Mail prüfen' : undefined}
              {...emailForm.register('email', { validate: (value) => NormalizedEmailSchema.safeParse(value).success })}
            />
            <Button type="submit" disabled={emailForm.formState.isSubmitting}>
              Weiter
            </Button>
          </form>
        ) : null}

        {onboarding === null && email !== null ? (
          <form className="login-form" onSubmit={signIn} noValidate>
            <TextField
              label="Code"
              placeholder="Code aus der E-Mail eingeben"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              autoFocus
              error={codeForm.formState.errors.otp ? '6-stelligen Code eingeben' : undefined}
              {...codeForm.register('otp', { validate: (value) => OtpFormSchema.safeParse({ otp: value }).success })}
            />
            <Button type="submit" disabled={codeRunning || recovery === 'requesting_code' || recovery === 'submitting'}>
              Anmelden
            </Button>
            {recovery === 'needs_code' ? (
              <button type="button" className="text-button" onClick={requestRecoveryCode}>
                Neuen Code zum Abmelden anfordern
              </button>
            ) : null}
            {recovery === 'available' ? (
              <button type="button" className="text-button" onClick={askSignOutAll}>
                Von allen Geräten abmelden
              </button>
            ) : null}
            {recovery === 'confirming' || recovery === 'submitting' ? (
              <div className="login-confirm" role="group" aria-label="Abmeldung bestätigen">
                <p>Alle aktiven Sitzungen werden beendet. Lokale Anrufhistorien bleiben erhalten.</p>
                <div className="login-actions">
                  <Button onClick={confirmSignOutAll} disabled={recovery === 'submitting'}>
                    Alle abmelden
                  </Button>
                  <button type="button" className="secondary-button" onClick={() => setRecovery('available')} disabled={recovery === 'submitting'}>
                    Abbrechen
                  </button>
                </div>
              </div>
            ) : null}
            <button type="button" className="text-button" onClick={startOver}>
              Andere E-Mail
            </button>
          </form>
        ) : null}

        {onboarding?.view === 'choice' ? (
          <div className="login-form">
            <p className="login-lead">Lege ein Unternehmen an oder tritt über eine Einladung bei.</p>
            <button type="button" className="login-option" onClick={() => showView('create')}>
              <strong>Workspace anlegen</strong>
              <span>Du wirst Administrator des neuen Unternehmens.</span>
            </button>
            <button type="button" className="login-option" onClick={() => showView('join')}>
              <strong>Unternehmen beitreten</strong>
              <span>Ein Admin muss deine E-Mail-Adresse eingeladen haben.</span>
            </button>
          </div>
        ) : null}

        {onboarding?.view === 'create' ? (
          <form className="login-form" onSubmit={createWorkspace} noValidate>
            <TextField
              label="Unternehmen / Workspace"
              placeholder="Unternehmensname"
              autoComplete="organization"
              autoFocus
              error={workspaceForm.formState.errors.displayName ? 'Namen eingeben' : undefined}
              {...workspaceForm.register('displayName', { validate: (value) => WorkspaceFormSchema.safeParse({ displayName: value }).success })}
            />
            <div className="login-actions">
              <Button type="submit" disabled={pending}>
                Workspace anlegen
              </Button>
              <button type="button" className="secondary-button" onClick={() => showView('choice')} disabled={pending}>
                Zurück
              </button>
            </div>
          </form>
        ) : null}

        {onboarding?.view === 'join' ? (
          <div className="login-form">
            <InvitationConfirmation
              client={client}
              onboardingToken={onboarding.onboardingToken}
              platform={devicePlatform()}
              pending={pending}
              onAccept={acceptInvitation}
              onRetry={() => setError(null)}
            />
            <button type="button" className="text-button" onClick={() => showView('choice')} disabled={pending}>
              Weitere Möglichkeiten
            </button>
          </div>
        ) : null}

        {onboarding ? (
          <button type="button" className="text-button" onClick={startOver} disabled={pending}>
            Andere E-Mail verwenden
          </button>
        ) : null}

        {error ? (
          <p className="login-error" role="alert">
            {error}
          </p>
        ) : null}
        {notice ? (
          <p className="login-notice" role="status">
            {notice}
          </p>
        ) : null}
      </Surface>
    </div>
  );
}
