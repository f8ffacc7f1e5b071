// The X11 client ships no types; xWindows.ts describes the part it uses.
declare module 'x11';
