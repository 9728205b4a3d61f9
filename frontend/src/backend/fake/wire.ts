// The shell's side of the bridge message format, answering from a fake backend. It is the
// reference the backend's bridge follows (docs/page-bridge.md) and lets tests run the page's
// message transport end to end.

import type { PageMessage, ShellMessage } from "../message_transport";
import { Channel, type Transport } from "../transport";

export function serveMessages(backend: Transport, send: (message: ShellMessage) => void): (message: PageMessage) => void {
  const listenerIds = new Map<number, number>();
  let nextListener = 1;
  return (message) => {
    const reply = (p: Promise<unknown>) =>
      p.then(
        (value) => send({ type: "result", id: message.id, ok: true, value: value ?? null }),
        (error) => send({ type: "result", id: message.id, ok: false, error: String(error) }),
      );
    switch (message.type) {
      case "invoke": {
        // Channels arrive as {__channel__: id}; the shell streams their messages back numbered.
        const args: Record<string, unknown> = {};
        for (const [k, v] of Object.entries(message.args)) {
          const cid = (v as { __channel__?: number } | null)?.__channel__;
          if (typeof cid === "number") {
            const relay = new Channel<unknown>();
            relay.deliver = (index, msg, end = false) =>
              send(end ? { type: "channel", channel: cid, index, end: true } : { type: "channel", channel: cid, index, message: msg });
            args[k] = relay;
          } else {
            args[k] = v;
          }
        }
        void reply(backend.invoke(message.cmd, args));
        return;
      }
      case "listen": {
        const id = nextListener++;
        void reply(
          backend.listen(message.event, (payload) => send({ type: "event", event: message.event, payload })).then((inner) => {
            listenerIds.set(id, inner);
            return id;
          }),
        );
        return;
      }
      case "unlisten": {
        const inner = listenerIds.get(message.listener);
        listenerIds.delete(message.listener);
        void reply(inner === undefined ? Promise.resolve(null) : backend.unlisten(message.event, inner));
        return;
      }
    }
  };
}
