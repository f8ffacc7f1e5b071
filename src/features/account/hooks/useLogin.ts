import { useNavigate } from '@tanstack/react-router';
import { useMemo, useSyncExternalStore } from 'react';
import { useForm } from 'react-hook-form';
import { getInstallationId, rotateBrowserPreviewInstallationIdForAccountChange } from '../../../shared/installation/installationId';
import { useSession } from '../../../shared/session/SessionProvider';
import type { IdentityApiClient } from '../api/identityApiClient';
import { LoginController } from '../model/loginController';

// The sign-in page's forms and its controller, which leaves for "/" once a session is stored.
export function useLogin(client: IdentityApiClient) {
  const { store } = useSession();
  const navigate = useNavigate();
  const emailForm = useForm<{ email: string }>({ defaultValues: { email: '' } });
  const codeForm = useForm<{ otp: string }>({ defaultValues: { otp: '' } });
  const workspaceForm = useForm<{ displayName: string }>({ defaultValues: { displayName: '' } });
  const { reset: resetCode, trigger: triggerCode, getValues: codeValues } = codeForm;
  const { reset: resetWorkspace } = workspaceForm;

  const controller = useMemo(
    () =>
      new LoginController({
        client,
        store,
        home: () => navigate({ to: '/' }),
        installationId: getInstallationId,
        forgetInstallationId: rotateBrowserPreviewInstallationIdForAccountChange,
        clearCode: () => resetCode(),
        clearWorkspaceName: () => resetWorkspace(),
      }),
    [client, store, navigate, resetCode, resetWorkspace],
  );
  const state = useSyncExternalStore(controller.subscribe, controller.getState);

  const actions = {
    requestCode: emailForm.handleSubmit(({ email }) => controller.requestCode(email)),
    signIn: codeForm.handleSubmit(({ otp }) => controller.signIn(otp)),
    createWorkspace: workspaceForm.handleSubmit(({ displayName }) => controller.createWorkspace(displayName)),
    // The confirmation is offered only for a code that passes the form's check.
    askSignOutAll: async () => {
      if (await triggerCode('otp')) controller.askSignOutAll();
    },
    confirmSignOutAll: () => controller.confirmSignOutAll(codeValues('otp')),
  };

  return { ...state, emailForm, codeForm, workspaceForm, actions, controller };
}
