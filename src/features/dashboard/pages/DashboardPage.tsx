import { useNavigate } from '@tanstack/react-router';
import { useRouteExists } from '../../../shared/routing/useRouteExists';
import { DashboardContent } from '../components/DashboardContent';

export default function DashboardPage() {
  const navigate = useNavigate();
  const historyExists = useRouteExists('/calls');
  const openHistory = historyExists
    ? (date: string) => void navigate({ to: '/calls', search: { dateFrom: date, dateTo: date } })
    : undefined;
  const integrationsExist = useRouteExists('/integrations');
  const openIntegrations = integrationsExist ? () => void navigate({ to: '/integrations' }) : undefined;
  return <DashboardContent onOpenHistory={openHistory} onOpenIntegrations={openIntegrations} />;
}
