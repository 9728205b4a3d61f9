// The page's side of the bridge message format (docs/page-bridge.md). Both the desktop shell's
// web-view bridge and the loopback WebSocket bridge carry these messages; only how a message is
// sent and received differs, so each provider is a small wrapper around this class.

import { PLUGIN } from "./commands";
import { Channel, type EventHandler, type Transport } from "./transport";

export type PageMessage =
  | { type: "invoke"; id: number; cmd: string; args: Record<string, unknown> }
  | { type: "listen"; id: number; event: string }
  | { type: "unlisten"; id: number; event: string; listener: number };

export type ShellMessage =
  | { type: "result"; id: number; ok: true; value?: unknown }
  | { type: "result"; id: number; ok: false; error: string }
  | { type: "event"; event: string; payload?: unknown }
  | { type: "channel"; channel: number; index: number; message?: unknown; end?: boolean };

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export class MessageTransport implements Transport {
  private nextRequest = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Map<number, EventHandler>>();
  private readonly channels = new Map<number, Channel<any>>();
  private closedReason: string | null = null;

  /** `send` hands one message to the shell; call `receive` with each message the shell sends. */
  constructor(private readonly send: (message: PageMessage) => void) {}

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    for (const value of Object.values(args)) {
      if (value instanceof Channel) this.channels.set(value.id, value);
    }
    return this.request((id) => ({ type: "invoke", id, cmd, args }));
  }

  async listen(event: string, handler: EventHandler): Promise<number> {
    // The handler takes events from the moment it is asked for: the shell may send one between
    // registering the listener and its answer. Until the answer it is kept under a key of its own.
    let map = this.handlers.get(event);
    if (!map) this.handlers.set(event, (map = new Map()));
    const waiting = -this.nextRequest;
    map.set(waiting, handler);
    try {
      const listener = (await this.request((id) => ({ type: "listen", id, event }))) as number;
      map.delete(waiting);
      map.set(listener, handler);
      return listener;
    } catch (e) {
      map.delete(waiting);
      throw e;
    }
  }

  async unlisten(event: string, listener: number): Promise<void> {
    this.handlers.get(event)?.delete(listener);
    await this.request((id) => ({ type: "unlisten", id, event, listener }));
  }

  channel<T>(onMessage: (message: T) => void): Channel<T> {
    return new Channel<T>(onMessage);
  }

  close(rid: number): Promise<void> {
    return this.invoke(PLUGIN.closeResource, { rid }).then(() => undefined);
  }

  receive(message: ShellMessage): void {
    switch (message.type) {
      case "result": {
        const p = this.pending.get(message.id);
        if (!p) return;
        this.pending.delete(message.id);
        if (message.ok) p.resolve(message.value ?? null);
        else p.reject(message.error);
        return;
      }
      case "event": {
        const map = this.handlers.get(message.event);
        if (!map) return;
        for (const handler of [...map.values()]) {
          try {
            handler(message.payload ?? null);
          } catch (e) {
            console.error(`event handler for ${message.event} failed`, e);
          }
        }
        return;
      }
      case "channel": {
        const ch = this.channels.get(message.channel);
        if (!ch) return;
        ch.deliver(message.index, message.message, message.end === true);
        if (ch.isEnded) this.channels.delete(message.channel);
        return;
      }
    }
  }

  /** The connection is gone: every open call fails with the reason, and so does every later one. */
  shutDown(reason: string): void {
    this.closedReason = reason;
    for (const p of this.pending.values()) p.reject(reason);
    this.pending.clear();
  }

  private request(make: (id: number) => PageMessage): Promise<unknown> {
    if (this.closedReason !== null) return Promise.reject(this.closedReason);
    const id = this.nextRequest++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.send(make(id));
      } catch (e) {
        this.pending.delete(id);
        reject(e instanceof Error ? e.message : String(e));
      }
    });
  }
}
