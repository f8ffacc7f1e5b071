import { useRouteExists } from '../../../shared/routing/useRouteExists';
import { SettingsContent } from '../components/SettingsContent';

export default function SettingsPage() {
  const dialerExists = useRouteExists('/dial');
  return <SettingsContent telephonySetupLink={dialerExists ? { to: '/dial', label: 'Telefonie einrichten' } : undefined} />;
}
