import { invoke, type WindowLabel } from './shellClient';

export type PhysicalSize = { width: number; height: number };
export type PhysicalPosition = { x: number; y: number };
export type Monitor = {
  name: string | null;
  scaleFactor: number;
  position: PhysicalPosition;
  size: PhysicalSize;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
};

export type WebviewWindowOptions = {
  label: WindowLabel;
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  maxWidth?: number;
  maxHeight?: number;
  x?: number;
  y?: number;
  center?: boolean;
  resizable?: boolean;
  decorations?: boolean;
  alwaysOnTop?: boolean;
  skipTaskbar?: boolean;
  focus?: boolean;
  visible?: boolean;
};

// An absent label means the calling window; the shell knows which one that is.
function target(label?: WindowLabel): Record<string, unknown> {
  return label === undefined ? {} : { label };
}

const windowCommand = (operation: string) => `plugin:window|${operation}`;

// Events the shell sends about a window, each with the window's label in its payload.
export const WINDOW_CREATED_EVENT = 'vir://window/created';
export const WINDOW_MOVED_EVENT = 'vir://window/moved';
export const WINDOW_RESIZED_EVENT = 'vir://window/resized';
export const WINDOW_CLOSE_REQUESTED_EVENT = 'vir://window/close-requested';
export const WINDOW_DESTROYED_EVENT = 'vir://window/destroyed';

// The label of the window a window event is about; none for a payload without one.
export function windowLabelOf(payload: unknown): unknown {
  return typeof payload === 'object' && payload !== null ? Reflect.get(payload, 'label') : undefined;
}

// Only what the access policy grants some window: an operation no window may use is not offered at all.
export const windowOperations = {
  show: (label?: WindowLabel) => invoke<null>(windowCommand('show'), target(label)),
  setFocus: (label?: WindowLabel) => invoke<null>(windowCommand('set_focus'), target(label)),
  close: (label?: WindowLabel) => invoke<null>(windowCommand('close'), target(label)),
  destroy: (label?: WindowLabel) => invoke<null>(windowCommand('destroy'), target(label)),
  setSize: (size: { width: number; height: number }, label?: WindowLabel) =>
    invoke<null>(windowCommand('set_size'), { ...target(label), ...size }),
  innerSize: (label?: WindowLabel) => invoke<PhysicalSize>(windowCommand('inner_size'), target(label)),
  outerSize: (label?: WindowLabel) => invoke<PhysicalSize>(windowCommand('outer_size'), target(label)),
  innerPosition: (label?: WindowLabel) => invoke<PhysicalPosition>(windowCommand('inner_position'), target(label)),
  outerPosition: (label?: WindowLabel) => invoke<PhysicalPosition>(windowCommand('outer_position'), target(label)),
  scaleFactor: (label?: WindowLabel) => invoke<number>(windowCommand('scale_factor'), target(label)),
  isVisible: (label?: WindowLabel) => invoke<boolean>(windowCommand('is_visible'), target(label)),
  isMinimized: (label?: WindowLabel) => invoke<boolean>(windowCommand('is_minimized'), target(label)),
  isFocused: (label?: WindowLabel) => invoke<boolean>(windowCommand('is_focused'), target(label)),
  currentMonitor: (label?: WindowLabel) => invoke<Monitor | null>(windowCommand('current_monitor'), target(label)),
  primaryMonitor: (label?: WindowLabel) => invoke<Monitor | null>(windowCommand('primary_monitor'), target(label)),
  availableMonitors: () => invoke<Monitor[]>(windowCommand('available_monitors')),
  getAllWindows: () => invoke<WindowLabel[]>(windowCommand('get_all_windows')),
  createWebviewWindow: (options: WebviewWindowOptions) =>
    invoke<null>('plugin:webview|create_webview_window', { ...options }),
};
