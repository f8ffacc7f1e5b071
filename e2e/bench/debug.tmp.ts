import { invoke, startApp } from '../app/appDriver';
import { generateContacts, writeContactBook } from '../app/contactBook';
import { startDeliveryDoubles } from '../app/deliveryDoubles';
import { signIn, startDesktopSession, stopDesktopSession, waitForHeading, gdbus } from '../app/desktopSession';
const session = await startDesktopSession();
const doubles = await startDeliveryDoubles();
doubles.identity.addUser('x@example.com', 'Messfirma');
let app = await startApp({ env: session.env });
try {
  await signIn(app, 'x@example.com');
  await app.close();
  const { contacts, last } = generateContacts(10_000);
  writeContactBook(session.env, contacts);
  console.log(gdbus(session.env, ['--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.SearchItems', "{'service': 'de.zez-ov.cti.test.local-contacts'}"]));
  app = await startApp({ env: session.env });
  await waitForHeading(app, 'Dashboard', 'x.png');
  for (const n of [last.phoneNumber, contacts[5]!.phoneNumber, '+4930777888']) {
    const t = Date.now();
    console.log(n, JSON.stringify(await invoke(app.browser, 'lookup_local_contact', { phoneNumber: n })), Date.now() - t, 'ms');
  }
} finally { await app.close(); await doubles.close(); await stopDesktopSession(session); }
process.exit(0);
