import { invoke } from './shellClient';

// The configured application version, as the shell reports it (untrimmed).
export function readAppVersion(): Promise<unknown> {
  return invoke<unknown>('plugin:app|version');
}

export function openUrl(url: string): Promise<null> {
  return invoke<null>('plugin:opener|open_url', { url });
}

export function restartProcess(): Promise<null> {
  return invoke<null>('plugin:process|restart');
}
