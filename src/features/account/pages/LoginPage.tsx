import { NormalizedEmailSchema, OtpCodeSchema } from '@rir-cti/contracts/identity';
import { Button } from '@rir-cti/design-system/Button';
import { Surface } from '@rir-cti/design-system/Surface';
import { TextField } from '@rir-cti/design-system/TextField';
import logoUrl from '@rir-cti/design-system/brand/vir-evazove-logo.svg';
import { z } from 'zod/mini';
import { identityApiClient, type IdentityApiClient } from '../api/identityApiClient';
import { InvitationConfirmation } from '../components/InvitationConfirmation';
import { useLogin } from '../hooks/useLogin';
import { devicePlatform, type OnboardingView } from '../model/loginController';
import './login.css';

export const OtpFormSchema = z.strictObject({ otp: OtpCodeSchema });
export const WorkspaceFormSchema = z.strictObject({ displayName: z.string().check(z.trim(), z.minLength(1), z.maxLength(120)) });

export default function LoginPage({ client = identityApiClient }: { client?: IdentityApiClient }) {
  const { email, error, notice, recovery, onboarding, emailForm, codeForm, workspaceForm, actions, controller } = useLogin(client);
  const { requestCode, signIn, createWorkspace, askSignOutAll, confirmSignOutAll } = actions;
  const startOver = () => controller.startOver();
  const showView = (view: OnboardingView) => controller.showView(view);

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
              <button type="button" className="text-button" onClick={() => void controller.requestRecoveryCode()}>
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
                  <button type="button" className="secondary-button" onClick={() => controller.cancelSignOutAll()} disabled={recovery === 'submitting'}>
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
              onAccept={(invitationId) => controller.acceptInvitation(invitationId)}
              onRetry={() => controller.dismissError()}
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
