// The one object through which the page reaches the backend. The shell provides it; the page
// never talks to a shell interface in any other way.

export type EventHandler = (payload: unknown) => void;

/**
 * A progress channel handed to a command as an argument. The shell numbers its messages; they
 * reach `onMessage` strictly in number order (early ones wait until the gap closes), and the
 * channel is forgotten after the end marker.
 */
export class Channel<T = unknown> {
  private static nextId = 1;
  readonly id = Channel.nextId++;
  private next = 0;
  private readonly held = new Map<number, { end: boolean; message?: T }>();
  private ended = false;
  onEnd: (() => void) | null = null;

  constructor(public onMessage: (message: T) => void = () => {}) {}

  /** Feeds one numbered message (or the end marker) from the shell. */
  deliver(index: number, message: T | undefined, end = false): void {
    if (this.ended || index < this.next) return;
    this.held.set(index, end ? { end } : { end, message: message as T });
    for (let item = this.held.get(this.next); item; item = this.held.get(this.next)) {
      this.held.delete(this.next);
      this.next += 1;
      if (item.end) {
        this.ended = true;
        this.held.clear();
        this.onEnd?.();
        return;
      }
      this.onMessage(item.message as T);
    }
  }

  get isEnded(): boolean {
    return this.ended;
  }

  /** How a channel travels inside an argument record. */
  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

export interface Transport {
  /** Resolves with the command's JSON result (null for none); rejects with its one-line text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for an event; resolves with the listener id once the shell has it. */
  listen(event: string, handler: EventHandler): Promise<number>;
  /** Removes the local handler at once, then tells the shell. */
  unlisten(event: string, id: number): Promise<void>;
  /** Makes a progress channel to pass as a command argument. */
  channel<T>(onMessage: (message: T) => void): Channel<T>;
  /** Closes a backend resource known to the page by its id. */
  close(rid: number): Promise<void>;
}

declare global {
  interface Window {
    /** Installed by the shell (or by a test harness) before any page script runs. */
    __QUORVEL_TRANSPORT__?: Transport;
  }
}

/** A transport for a page that no shell serves: every call fails with one clear text. */
export function disconnectedTransport(reason = "no backend is connected"): Transport {
  return {
    invoke: () => Promise.reject(reason),
    listen: () => Promise.reject(reason),
    unlisten: () => Promise.resolve(),
    channel: <T>(onMessage: (message: T) => void) => new Channel<T>(onMessage),
    close: () => Promise.resolve(),
  };
}
