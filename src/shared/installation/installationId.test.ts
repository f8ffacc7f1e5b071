import { installFakeShell } from '../shell/testing/fakeShell';
import { getInstallationId, rotateBrowserPreviewInstallationIdForAccountChange } from './installationId';

describe('installation identifier', () => {
  it.each([
    ['a lower-case UUID', '6f1c2a4e-7b3d-4e8f-9a0b-1c2d3e4f5a6b', true],
    ['an upper-case UUID', '6F1C2A4E-7B3D-4E8F-9A0B-1C2D3E4F5A6B', true],
    ['the 32-digit form', '6f1c2a4e7b3d4e8f9a0b1c2d3e4f5a6b', false],
    ['a braced UUID', '{6f1c2a4e-7b3d-4e8f-9a0b-1c2d3e4f5a6b}', false],
    ['no text', 42, false],
  ])('inside the shell accepts %s: %s', async (_case, reply, accepted) => {
    const shell = installFakeShell({ answers: { get_or_create_installation_id: () => reply } });
    try {
      if (accepted) await expect(getInstallationId()).resolves.toBe(reply);
      else await expect(getInstallationId()).rejects.toThrow('Installation identifier unavailable');
      rotateBrowserPreviewInstallationIdForAccountChange();
      expect(shell.commands()).toEqual(['get_or_create_installation_id']);
    } finally {
      shell.uninstall();
    }
  });

  it('rejects a refused command', async () => {
    const shell = installFakeShell({ answers: { get_or_create_installation_id: () => Promise.reject('INSTALLATION_IDENTITY_INVALID') } });
    try {
      await expect(getInstallationId()).rejects.toThrow('Installation identifier unavailable');
    } finally {
      shell.uninstall();
    }
  });

  it('in a plain browser keeps one random id until the account changes', async () => {
    const first = await getInstallationId();
    expect(first).toMatch(/^[0-9a-f-]{36}$/u);
    await expect(getInstallationId()).resolves.toBe(first);
    rotateBrowserPreviewInstallationIdForAccountChange();
    await expect(getInstallationId()).resolves.not.toBe(first);
  });
});
