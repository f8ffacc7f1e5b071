import { buildSettings } from './buildSettings';

export type AppBuildChannel = 'production' | 'staging' | 'test';
export type RuntimeMode = 'development' | 'staging' | 'production';

export function resolveAppBuildChannel(configured: string | null | undefined): AppBuildChannel {
  const channel = (configured ?? '').trim();
  if (channel === '') return 'test';
  if (channel === 'production' || channel === 'staging' || channel === 'test') return channel;
  throw new Error('APP_CHANNEL must be production, staging, or test');
}

export function resolveServiceRuntimeMode(channel: AppBuildChannel, development: boolean): RuntimeMode {
  if (development) return 'development';
  return channel === 'production' ? 'production' : 'staging';
}

export const appBuildChannel: AppBuildChannel = resolveAppBuildChannel(buildSettings.appChannel);
