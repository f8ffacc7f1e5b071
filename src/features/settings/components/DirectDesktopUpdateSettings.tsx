import { desktopUpdate } from '../api/desktopUpdate';
import { DesktopUpdateSettings, type DesktopUpdateSettingsProps } from './DesktopUpdateSettings';

export default function DirectDesktopUpdateSettings(props: Omit<DesktopUpdateSettingsProps, 'port'> & { port?: DesktopUpdateSettingsProps['port'] }) {
  return <DesktopUpdateSettings {...props} port={props.port ?? desktopUpdate} />;
}
