import { IdentityApiClient } from './identityApiClient';

const DEVICE = { installationId: '6f1c2a4e-7b3d-4e8f-9a0b-1c2d3e4f5a6b', platform: 'macos' as const };

describe('identity API client', () => {
  it.each([
    ['an address that is no e-mail', (client: IdentityApiClient) => client.requestOtp('anna')],
    ['a five-digit code', (client: IdentityApiClient) => client.verifyOtp({ email: 'anna@example.com', otp: '12345', device: DEVICE })],
    ['a short installation id', (client: IdentityApiClient) => client.verifyOtp({ email: 'anna@example.com', otp: '123456', device: { ...DEVICE, installationId: 'short' } })],
    ['a blank workspace name', (client: IdentityApiClient) => client.createWorkspace({ onboardingToken: 'o'.repeat(43), displayName: '   ', device: DEVICE })],
    ['an invitation id that is no UUID', (client: IdentityApiClient) => client.acceptWorkspaceInvitation({ onboardingToken: 'o'.repeat(43), invitationId: 'x', device: DEVICE })],
  ])('refuses %s before any request', async (_case, request) => {
    const fetchFunction = vi.fn();
    await expect(request(new IdentityApiClient('http://127.0.0.1:3101', fetchFunction))).rejects.toThrow('Identity request breaks its contract');
    expect(fetchFunction).not.toHaveBeenCalled();
  });

  it('sends the onboarding token as bearer and the normalised address', async () => {
    const fetchFunction = vi.fn(() => Promise.resolve(new Response('{"specVersion":"1.0","status":"accepted"}', { status: 200 })));
    const client = new IdentityApiClient('http://127.0.0.1:3101', fetchFunction);
    await client.requestOtp(' Anna@Example.com ');
    expect(fetchFunction).toHaveBeenCalledWith('http://127.0.0.1:3101/v1/auth/otp/send', expect.objectContaining({ body: '{"email":"anna@example.com"}' }));
    fetchFunction.mockResolvedValueOnce(new Response('{"specVersion":"1.0","invitation":null}', { status: 200 }));
    await expect(client.previewWorkspaceInvitation({ onboardingToken: 'o'.repeat(43), platform: 'macos' })).resolves.toEqual({ specVersion: '1.0', invitation: null });
    expect(fetchFunction.mock.calls[1]).toMatchObject([
      'http://127.0.0.1:3101/v1/onboarding/invitation',
      { headers: { authorization: `Bearer ${'o'.repeat(43)}` }, body: '{"platform":"macos"}' },
    ]);
  });

  it.each([
    ['http://example.com', 'Service base URL is not allowed'],
    ['https://user@api.zez-ov.de', 'Service base URL is not allowed'],
    ['https://api.zez-ov.de/?x=1', 'Service base URL is not allowed'],
    ['not a url', 'Invalid URL'],
  ])('refuses the base URL %s', (url, refusal) => {
    expect(() => new IdentityApiClient(url)).toThrow(refusal);
  });
});
