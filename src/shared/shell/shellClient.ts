import { isFailureCode } from '@rir-cti/contracts/failureCode';

// The web UI's only way to the desktop shell. It reads the bootstrap global that the shell
// injects at document start; a plain browser has none, and every adapter then answers its
// preview value instead of calling here.

export type ShellEvent = { event: string; payload: unknown };
export type ShellEventHandler = (event: ShellEvent) => void;

export type VirShellBootstrap = {
  readonly inShell: true;
  readonly label: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: ShellEventHandler): Promise<number>;
  unlisten(id: number): void;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
};

declare global {
  interface Window {
    __VIR_SHELL__?: VirShellBootstrap;
  }
}

export type WindowLabel = 'main' | 'call-popup' | 'popup-preview' | (string & {});

export const IPC_UNAVAILABLE = 'IPC_UNAVAILABLE';
export const SHELL_UNAVAILABLE = 'SHELL_UNAVAILABLE';

// A refused command. `code` is the command's failure code when the shell answered one;
// free text of the bridge itself and non-text answers leave it null.
export class ShellCommandError extends Error {
  readonly command: string;
  readonly code: string | null;

  constructor(command: string, code: string | null) {
    super('Shell command failed');
    this.name = 'ShellCommandError';
    this.command = command;
    this.code = code;
  }
}

function bootstrap(): VirShellBootstrap | null {
  if (typeof window === 'undefined') return null;
  const shell = window.__VIR_SHELL__;
  return shell !== undefined && shell !== null && shell.inShell === true ? shell : null;
}

export function isInsideDesktopShell(): boolean {
  return bootstrap() !== null;
}

// Null outside the shell: a browser tab belongs to no window of the program.
export function currentWindowLabel(): WindowLabel | null {
  return bootstrap()?.label ?? null;
}

function requireShell(command: string): VirShellBootstrap {
  const shell = bootstrap();
  if (!shell) throw new ShellCommandError(command, SHELL_UNAVAILABLE);
  return shell;
}

function toCommandError(command: string, reason: unknown): ShellCommandError {
  if (reason instanceof ShellCommandError) return reason;
  const code = typeof reason === 'string' && isFailureCode(reason) ? reason : null;
  return new ShellCommandError(command, code);
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = requireShell(command);
  try {
    return (await shell.invoke(command, args)) as T;
  } catch (reason) {
    throw toCommandError(command, reason);
  }
}

export type Unlisten = () => void;

// Resolves once the shell admitted the listener; the returned function removes it and never fails.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const shell = requireShell('plugin:event|listen');
  let id: number;
  try {
    id = await shell.listen(event, (delivered) => handler(delivered.payload as T));
  } catch (reason) {
    throw toCommandError('plugin:event|listen', reason);
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    unlisten(id);
  };
}

export function unlisten(id: number): void {
  bootstrap()?.unlisten(id);
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  const shell = requireShell('plugin:event|emit');
  try {
    await shell.emit(event, payload);
  } catch (reason) {
    throw toCommandError('plugin:event|emit', reason);
  }
}

export async function emitTo(target: WindowLabel, event: string, payload?: unknown): Promise<void> {
  const shell = requireShell('plugin:event|emit_to');
  try {
    await shell.emitTo(target, event, payload);
  } catch (reason) {
    throw toCommandError('plugin:event|emit_to', reason);
  }
}
