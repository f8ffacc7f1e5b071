import { afterAll, beforeAll } from 'vitest';
import type { IdentityDouble } from '../../tools/service-doubles/src/identity';
import { startApp, type AppSession } from './appDriver';
import { startDeliveryDoubles, type DeliveryDoubles } from './deliveryDoubles';
import { heading, signIn, startDesktopSession, stopDesktopSession, TIMEOUT, waitFor, type DesktopSession } from './desktopSession';

// The start the signed-in suites share: a desktop session of their own, the identity, relay and
// configuration doubles knowing the suite's users, and the program started on them and signed in as
// the first user. It registers its own beforeAll and afterAll, so a suite's own hooks run after the
// sign-in and before the teardown.

export type IdentityUser = ReturnType<IdentityDouble['addUser']>;

export type SignedInProgram = {
  readonly session: DesktopSession;
  readonly doubles: DeliveryDoubles;
  // The identity double's user of each e-mail of the set-up.
  readonly users: Readonly<Record<string, IdentityUser>>;
  // The running program; a restart replaces it.
  readonly app: AppSession;
  // The running program's main window.
  readonly mainHandle: string;
  // Closes the running program, runs `whileStopped` (files the program reads at its start) and
  // starts it again.
  readonly restart: (whileStopped?: () => unknown) => Promise<AppSession>;
  // Waits until the program holds its one connection to the relay double.
  readonly relayConnected: () => Promise<void>;
  // Runs at the teardown once the program is closed, before the doubles and the session end; the
  // latest registered runs first.
  readonly onClose: (close: () => unknown) => void;
};

export type SignedInSetup = {
  // E-mail to organisation name, each a user of the identity double; the first one signs in.
  users: Record<string, string>;
  // With the session and the doubles up, before the program starts: the suite's seeds and further
  // doubles. Answers what the program's environment needs beyond the session's.
  prepare?: (program: SignedInProgram) => Promise<NodeJS.ProcessEnv | void> | NodeJS.ProcessEnv | void;
  // On the sign-in page, before the first user signs in.
  beforeSignIn?: (program: SignedInProgram) => Promise<void>;
  // For a set-up that starts more than these doubles.
  timeout?: number;
};

export function signedInProgram(setup: SignedInSetup): SignedInProgram {
  let session: DesktopSession | undefined;
  let doubles: DeliveryDoubles | undefined;
  let app: AppSession | undefined;
  let mainHandle = '';
  // The session's environment with what `prepare` added; every start of the program gets it.
  let env: NodeJS.ProcessEnv = {};
  const users: Record<string, IdentityUser> = {};
  const closers: (() => unknown)[] = [];
  const ready = <T>(value: T | undefined, what: string): T => {
    if (value === undefined) throw new Error(`${what} is not there: the set-up has not run or has failed`);
    return value;
  };

  const start = async (): Promise<AppSession> => {
    app = await startApp({ env });
    mainHandle = await app.browser.getWindowHandle();
    return app;
  };

  const program: SignedInProgram = {
    get session() {
      return ready(session, 'the desktop session');
    },
    get doubles() {
      return ready(doubles, 'the delivery doubles');
    },
    users,
    get app() {
      return ready(app, 'the program');
    },
    get mainHandle() {
      return mainHandle;
    },
    restart: async (whileStopped) => {
      await app?.close();
      app = undefined;
      await whileStopped?.();
      return start();
    },
    relayConnected: () => waitFor('the relay connection', async () => (await program.doubles.control<{ open: number }>('handshakes')).open === 1),
    onClose: (close) => {
      closers.push(close);
    },
  };

  beforeAll(async () => {
    session = await startDesktopSession();
    doubles = await startDeliveryDoubles();
    for (const [email, organisation] of Object.entries(setup.users)) users[email] = doubles.identity.addUser(email, organisation);
    const extra = await setup.prepare?.(program);
    env = { ...session.env, ...(extra ?? {}) };
    await start();
    if (setup.beforeSignIn) {
      await heading(program.app.browser, 'Willkommen zurück').waitForDisplayed({ timeout: TIMEOUT });
      await setup.beforeSignIn(program);
    }
    const [first] = Object.keys(setup.users);
    if (first === undefined) throw new Error('a signed-in suite needs a user');
    await signIn(program.app, first);
  }, setup.timeout);

  afterAll(async () => {
    await app?.close();
    for (const close of closers.reverse()) await close();
    await doubles?.close();
    await stopDesktopSession(session);
  });

  return program;
}
