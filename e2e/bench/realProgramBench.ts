import { startApp, type AppSession } from '../app/appDriver';
import { startDeliveryDoubles, type DeliveryDoubles } from '../app/deliveryDoubles';
import { signIn, startDesktopSession, stopDesktopSession, type DesktopSession } from '../app/desktopSession';

// What a real-program benchmark runs in: a desktop session, the delivery doubles, the program with a
// user of its own signed in; all of it stopped again however the measurement ends, and the process
// ends with its outcome.

export type BenchRun = {
  session: DesktopSession;
  doubles: DeliveryDoubles;
  app(): AppSession;
  // Ends the program, runs `between` (files written while it is not running), starts it again.
  restart(between?: () => void): Promise<AppSession>;
};

export function runRealProgramBench(email: string, measure: (run: BenchRun) => Promise<void>): void {
  const run = async () => {
    let session: DesktopSession | undefined;
    let doubles: DeliveryDoubles | undefined;
    let app: AppSession | undefined;
    try {
      session = await startDesktopSession();
      doubles = await startDeliveryDoubles();
      doubles.identity.addUser(email, 'Messfirma');
      app = await startApp({ env: session.env });
      await signIn(app, email);
      const env = session.env;
      await measure({
        session,
        doubles,
        app: () => app!,
        restart: async (between) => {
          await app?.close();
          app = undefined;
          between?.();
          app = await startApp({ env });
          return app;
        },
      });
    } finally {
      await app?.close();
      await doubles?.close();
      await stopDesktopSession(session);
    }
  };
  run().then(
    () => process.exit(0),
    (error: unknown) => {
      console.error(error);
      process.exit(1);
    },
  );
}
