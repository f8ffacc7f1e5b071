import type { DevicePlatform, MembershipRole, WorkspaceInvitation } from '@rir-cti/contracts/identity';
import { Button } from '@rir-cti/design-system/Button';
import { useEffect, useRef, useState } from 'react';
import type { IdentityApiClient } from '../api/identityApiClient';
import { IdentityApiError } from '../api/identityApiClient';

export type AcceptOutcome = 'succeeded' | 'reauthentication_required' | 'failed';

type Preview =
  | { status: 'loading' }
  | { status: 'missing' }
  | { status: 'unavailable' }
  | { status: 'reauthentication_required' }
  | { status: 'ready'; invitation: WorkspaceInvitation };

const ROLE_LABELS: Record<MembershipRole, string> = { admin: 'Administrator', supervisor: 'Supervisor', member: 'Mitarbeiter' };

const notLaterThanNow = (dateTime: string) => Date.parse(dateTime) <= Date.now();

export function InvitationConfirmation({
  client,
  onboardingToken,
  platform,
  pending,
  onAccept,
  onRetry,
}: {
  client: Pick<IdentityApiClient, 'previewWorkspaceInvitation'>;
  onboardingToken: string;
  platform: DevicePlatform;
  pending: boolean;
  onAccept(invitationId: string): Promise<AcceptOutcome>;
  onRetry(): void;
}) {
  const [preview, setPreview] = useState<Preview>({ status: 'loading' });
  const [attempt, setAttempt] = useState(0);
  const accepting = useRef(false);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  // Another client, token, platform or attempt shows the preview as loading from the render that asks for it.
  const [previewFor, setPreviewFor] = useState({ client, onboardingToken, platform, attempt });
  if (
    previewFor.client !== client ||
    previewFor.onboardingToken !== onboardingToken ||
    previewFor.platform !== platform ||
    previewFor.attempt !== attempt
  ) {
    setPreviewFor({ client, onboardingToken, platform, attempt });
    setPreview({ status: 'loading' });
  }

  useEffect(() => {
    // An answer for an older attempt, token or platform, or after the component left, is dropped.
    let current = true;
    client.previewWorkspaceInvitation({ onboardingToken, platform }).then(
      (answer) => {
        if (!current) return;
        const invitation = answer.invitation;
        setPreview(invitation === null || notLaterThanNow(invitation.expiresAt) ? { status: 'missing' } : { status: 'ready', invitation });
      },
      (error: unknown) => {
        if (!current) return;
        const expired = error instanceof IdentityApiError && error.code === 'AUTH_INVALID';
        setPreview({ status: expired ? 'reauthentication_required' : 'unavailable' });
      },
    );
    return () => {
      current = false;
    };
  }, [client, onboardingToken, platform, attempt]);

  const accept = async () => {
    if (preview.status !== 'ready' || pending || accepting.current) return;
    if (notLaterThanNow(preview.invitation.expiresAt)) {
      setPreview({ status: 'missing' });
      return;
    }
    accepting.current = true;
    try {
      // Never repeated by itself: the service may have used the invitation even when the answer was lost.
      const outcome = await onAccept(preview.invitation.id);
      if (outcome === 'succeeded' || !shown.current) return;
      setPreview({ status: outcome === 'reauthentication_required' ? 'reauthentication_required' : 'unavailable' });
    } finally {
      accepting.current = false;
    }
  };

  const retry = () => {
    onRetry();
    setPreview({ status: 'loading' });
    setAttempt((value) => value + 1);
  };

  return (
    <div className="invitation" aria-busy={preview.status === 'loading' || pending}>
      {preview.status === 'loading' ? <p className="invitation-text">Einladung wird geprüft …</p> : null}
      {preview.status === 'ready' ? (
        <>
          <p className="invitation-workspace">
            <strong>{preview.invitation.workspaceName}</strong>
          </p>
          <p className="invitation-text">
            Du wurdest als {ROLE_LABELS[preview.invitation.role]} eingeladen.
          </p>
          <p className="invitation-text">Mit deiner Bestätigung trittst du diesem Unternehmen bei.</p>
          <Button onClick={accept} disabled={pending}>
            Einladung annehmen
          </Button>
        </>
      ) : null}
      {preview.status === 'missing' ? (
        <>
          <p className="invitation-workspace">
            <strong>Keine gültige Einladung</strong>
          </p>
          <p className="invitation-text">Die Einladung fehlt, ist abgelaufen oder wurde zurückgezogen. Bitte deinen Admin fragen.</p>
        </>
      ) : null}
      {preview.status === 'unavailable' ? <p className="invitation-text">Die Einladung konnte nicht bestätigt werden. Bitte erneut prüfen.</p> : null}
      {preview.status === 'reauthentication_required' ? (
        <p className="invitation-text">Bitte melde dich erneut mit deiner E-Mail-Adresse an.</p>
      ) : null}
      {preview.status === 'missing' || preview.status === 'unavailable' ? (
        <button type="button" className="secondary-button" onClick={retry} disabled={pending}>
          Erneut prüfen
        </button>
      ) : null}
    </div>
  );
}
