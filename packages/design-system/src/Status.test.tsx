import { render, screen } from '@testing-library/react';
import { Status } from './Status';
import { providerMonogram } from './ProviderMark';

describe('Status', () => {
  it('renders the tone class, a hidden dot and the label', () => {
    const { container } = render(<Status label="Verbunden" tone="success" />);
    const status = container.firstElementChild;
    expect(status?.className).toBe('rir-status rir-status--success');
    expect(status?.querySelector('[aria-hidden="true"]')).not.toBeNull();
    expect(screen.getByText('Verbunden')).toBeTruthy();
  });
});

describe('providerMonogram', () => {
  it.each([
    ['Webex Calling', 'WC'],
    ['HubSpot', 'H'],
    ['microsoft 365', 'M3'],
    ['  ', ''],
  ])('%s gives %s', (name, monogram) => {
    expect(providerMonogram(name)).toBe(monogram);
  });
});
