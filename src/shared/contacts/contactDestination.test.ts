import { resolveContactDestination, type BusinessContactTarget, type ContactDestinationPreference } from './contactDestination';

const target = (providerKey: string, optionalFields: BusinessContactTarget['optionalFields'] = []): BusinessContactTarget => ({
  providerKey,
  displayName: providerKey.toUpperCase(),
  optionalFields,
});

const LOCAL = { kind: 'local', displayName: 'Lokales Telefonbuch' };
const automatic: ContactDestinationPreference = { specVersion: '1.0', mode: 'automatic' };
const business = (providerKey: string): ContactDestinationPreference => ({ specVersion: '1.0', mode: 'business', providerKey });

describe('resolving the contact destination', () => {
  it.each([
    ['local, whatever is writable', { specVersion: '1.0', mode: 'local' }, [target('hubspot')], LOCAL],
    ['automatic without targets', automatic, [], LOCAL],
    [
      'automatic with microsoft-365 and hubspot',
      automatic,
      [target('microsoft-365'), target('hubspot', ['last-name'])],
      { kind: 'business', providerKey: 'hubspot', displayName: 'HUBSPOT', optionalFields: ['last-name'] },
    ],
    [
      'business with its target writable',
      business('lexware'),
      [target('hubspot'), target('lexware', ['company-name'])],
      { kind: 'business', providerKey: 'lexware', displayName: 'LEXWARE', optionalFields: ['company-name'] },
    ],
    ['business whose provider is not writable', business('lexware'), [target('hubspot')], null],
    ['business without any targets', business('lexware'), [], null],
  ] as [string, ContactDestinationPreference, BusinessContactTarget[], unknown][])('%s', (_name, preference, targets, expected) => {
    expect(resolveContactDestination(preference, targets)).toEqual(expected);
  });

  it('leaves the given target list in its order', () => {
    const targets = [target('superchat'), target('hubspot')];
    resolveContactDestination(automatic, targets);
    expect(targets.map((entry) => entry.providerKey)).toEqual(['superchat', 'hubspot']);
  });
});
