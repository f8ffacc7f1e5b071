import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { SCREENSHOTS, waitFor } from './desktopSession';
import { XDesktop } from './xWindows';

// An X display of a suite's own, with or without a window manager (openbox), and what a user does
// on it with the mouse and the keyboard: real X events through XTEST (xdotool), which reach the
// window that has the X keyboard focus, unlike WebDriver's element input.

export type PrivateDisplay = {
  readonly display: string;
  readonly windowManager: boolean;
  close: () => Promise<void>;
};

function ended(process: ChildProcess): Promise<void> {
  if (process.exitCode !== null || process.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => process.once('exit', () => resolve()));
}

export async function startPrivateDisplay(options: { windowManager: boolean }): Promise<PrivateDisplay> {
  // Xvfb picks a free display itself and writes its number to the given descriptor.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let number = '';
  xvfb.stdio[3]!.on('data', (chunk: Buffer) => {
    number += chunk.toString();
  });
  const children: ChildProcess[] = [xvfb];
  const close = async () => {
    for (const child of children.reverse()) {
      child.kill('SIGTERM');
      await ended(child);
    }
  };
  try {
    await waitFor('Xvfb to start', () => number.includes('\n') || xvfb.exitCode !== null, 30_000);
    if (xvfb.exitCode !== null) throw new Error(`Xvfb ended with ${xvfb.exitCode}`);
    const display = `:${number.trim()}`;
    if (options.windowManager) {
      const openbox = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
      children.push(openbox);
      const desktop = await XDesktop.open(display);
      try {
        await waitFor('openbox to manage the display', async () => {
          if (openbox.exitCode !== null) throw new Error(`openbox ended with ${openbox.exitCode}`);
          return (await desktop.windowManagerName()) === 'Openbox';
        }, 30_000);
      } finally {
        await desktop.close();
      }
    }
    return { display, windowManager: options.windowManager, close };
  } catch (error) {
    await close();
    throw error;
  }
}

function xdotool(display: string, args: string[]): string {
  const run = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 30_000 });
  if (run.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${run.stderr?.toString().trim() ?? ''}`);
  return run.stdout.toString().trim();
}

// The user's hands on one display.
export class XUser {
  constructor(readonly display: string) {}

  // The one mapped window titled `title`, or none.
  visibleWindow(title: string): string | undefined {
    const run = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], {
      env: { ...process.env, DISPLAY: this.display },
      timeout: 30_000,
    });
    const found = run.stdout.toString().trim().split('\n').filter(Boolean);
    return found.length === 1 ? found[0] : undefined;
  }

  async waitForWindow(title: string): Promise<string> {
    let window: string | undefined;
    await waitFor(`the window "${title}" on the X screen`, () => (window = this.visibleWindow(title)) !== undefined);
    return window!;
  }

  // The title of the window that has the keyboard; none when the focus is on no window of a client.
  focusedTitle(): string | undefined {
    const run = spawnSync('xdotool', ['getwindowfocus', 'getwindowname'], { env: { ...process.env, DISPLAY: this.display }, timeout: 30_000 });
    return run.status === 0 ? run.stdout.toString().trim() : undefined;
  }

  // A click of the first button at (x, y) of the window's content.
  click(window: string, x: number, y: number): void {
    xdotool(this.display, ['mousemove', '--window', window, '--sync', String(Math.round(x)), String(Math.round(y)), 'click', '1']);
  }

  // Keys pressed one after the other, into whichever window has the keyboard; resolves once the last
  // key is up. Not blocking: the suite's doubles answer the program meanwhile.
  type(text: string, delayMs = 40): Promise<void> {
    const typing = spawn('xdotool', ['type', '--delay', String(delayMs), text], { env: { ...process.env, DISPLAY: this.display }, stdio: 'ignore' });
    return new Promise((resolve, reject) =>
      typing.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool type ended with ${code}`)))),
    );
  }

  key(keys: string): void {
    xdotool(this.display, ['key', keys]);
  }

  screenshot(name: string): void {
    const shot = spawnSync('import', ['-display', this.display, '-window', 'root', join(SCREENSHOTS, name)], { timeout: 30_000 });
    if (shot.status !== 0) throw new Error(`screenshot ${name} failed: ${shot.stderr?.toString() ?? ''}`);
  }
}
