import x11 from 'x11';

// What a user does to a window with the window manager, done on the X server straight away (the
// sessions run Xvfb without a window manager): find a top-level window by its title, move and resize
// it, and press its close button, which is a WM_DELETE_WINDOW message to the program. It also tells
// which window manager runs, where one does.

type Reply<T> = (error: unknown, value: T) => void;
type XClient = {
  QueryTree(window: number, done: Reply<{ children: number[] }>): void;
  GetProperty(remove: 0 | 1, window: number, property: number, type: number, offset: number, length: number, done: Reply<{ data: Buffer }>): void;
  GetGeometry(window: number, done: Reply<{ xPos: number; yPos: number; width: number; height: number }>): void;
  InternAtom(onlyIfExists: boolean, name: string, done: Reply<number>): void;
  ConfigureWindow(window: number, values: { x?: number; y?: number; width?: number; height?: number }): void;
  SendClientMessage(destination: number, window: number, type: number, format: 32, data: number[], eventMask: number): void;
  sync(): Promise<void>;
  close(done?: () => void): void;
  on(event: 'error', listener: (error: unknown) => void): void;
};
type XDisplay = { client: XClient; screen: { root: number }[] };

const WM_NAME = 39;
const ANY_PROPERTY_TYPE = 0;

function call<T>(request: (done: Reply<T>) => void): Promise<T> {
  return new Promise((resolve, reject) => request((error, value) => (error ? reject(error instanceof Error ? error : new Error(String(error))) : resolve(value))));
}

export type WindowGeometry = { x: number; y: number; width: number; height: number };

export class XDesktop {
  private constructor(
    private readonly client: XClient,
    private readonly root: number,
  ) {}

  static open(display = process.env.DISPLAY): Promise<XDesktop> {
    return new Promise((resolve, reject) => {
      (x11 as { createClient(options: { display?: string }, done: Reply<XDisplay>): void }).createClient({ display }, (error, opened) => {
        if (error) return reject(error instanceof Error ? error : new Error(String(error)));
        opened.client.on('error', () => undefined);
        resolve(new XDesktop(opened.client, opened.screen[0]!.root));
      });
    });
  }

  close(): Promise<void> {
    return new Promise((resolve) => this.client.close(() => resolve()));
  }

  // The mapped or unmapped top-level windows whose WM_NAME is `title`.
  async windowsTitled(title: string): Promise<number[]> {
    const { children } = await call<{ children: number[] }>((done) => this.client.QueryTree(this.root, done));
    const found: number[] = [];
    for (const window of children) {
      const property = await call<{ data: Buffer }>((done) => this.client.GetProperty(0, window, WM_NAME, ANY_PROPERTY_TYPE, 0, 256, done)).catch(() => null);
      if (property?.data.toString('utf8') === title) found.push(window);
    }
    return found;
  }

  // The name the running window manager gives itself (_NET_SUPPORTING_WM_CHECK), or none.
  async windowManagerName(): Promise<string | undefined> {
    const check = await call<number>((done) => this.client.InternAtom(false, '_NET_SUPPORTING_WM_CHECK', done));
    const name = await call<number>((done) => this.client.InternAtom(false, '_NET_WM_NAME', done));
    const supporting = await call<{ data: Buffer }>((done) => this.client.GetProperty(0, this.root, check, ANY_PROPERTY_TYPE, 0, 1, done));
    if (supporting.data.length < 4) return undefined;
    const window = supporting.data.readUInt32LE(0);
    const named = await call<{ data: Buffer }>((done) => this.client.GetProperty(0, window, name, ANY_PROPERTY_TYPE, 0, 64, done)).catch(() => null);
    return named?.data.toString('utf8') || undefined;
  }

  async geometry(window: number): Promise<WindowGeometry> {
    const answer = await call<{ xPos: number; yPos: number; width: number; height: number }>((done) => this.client.GetGeometry(window, done));
    return { x: answer.xPos, y: answer.yPos, width: answer.width, height: answer.height };
  }

  async configure(window: number, values: Partial<WindowGeometry>): Promise<void> {
    this.client.ConfigureWindow(window, values);
    await this.client.sync();
  }

  // The window's close button.
  async requestClose(window: number): Promise<void> {
    const protocols = await call<number>((done) => this.client.InternAtom(false, 'WM_PROTOCOLS', done));
    const deleteWindow = await call<number>((done) => this.client.InternAtom(false, 'WM_DELETE_WINDOW', done));
    // CurrentTime; an event mask of 0 reaches the client that owns the window.
    this.client.SendClientMessage(window, window, protocols, 32, [deleteWindow, 0, 0, 0, 0], 0);
    await this.client.sync();
  }
}
