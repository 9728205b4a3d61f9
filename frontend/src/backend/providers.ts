// Picks the transport the shell offers this page.
//  1. An object installed before the page's scripts ran (`window.__QUORVEL_TRANSPORT__`).
//  2. The desktop shell's web-view message handler `quorvel`; the shell answers each call in the
//     message's reply and sends events by calling `window.__QUORVEL_RECEIVE__`.
//  3. A loopback WebSocket bridge named in the address fragment: `#bridge=<token>`; the bridge
//     serves this page and accepts the socket at /bridge on the same origin.
//  4. Nothing: a transport whose every call fails.

import { MessageTransport, type PageMessage, type ShellMessage } from "./message_transport";
import { disconnectedTransport, type Transport } from "./transport";

declare global {
  interface Window {
    __QUORVEL_RECEIVE__?: (message: ShellMessage | string) => void;
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): unknown }> };
  }
}

/**
 * The desktop shell's web-view message handler. Each message's reply carries the shell's answer
 * (a result message); events and channel messages arrive through `__QUORVEL_RECEIVE__`.
 */
export function webViewTransport(win: Window): Transport | null {
  const handler = win.webkit?.messageHandlers?.quorvel;
  if (!handler) return null;
  const receive = (m: ShellMessage | string) => transport.receive(typeof m === "string" ? JSON.parse(m) : m);
  const transport = new MessageTransport((m: PageMessage) => {
    const reply = handler.postMessage(JSON.stringify(m)) as PromiseLike<unknown> | undefined;
    if (!reply || typeof reply.then !== "function") return;
    reply.then(
      (answer) => {
        if (answer != null) receive(answer as ShellMessage | string);
      },
      (e: unknown) => {
        const error = e instanceof Error ? e.message : String(e);
        transport.receive({ type: "result", id: m.id, ok: false, error });
      },
    );
  });
  win.__QUORVEL_RECEIVE__ = receive;
  return transport;
}

export function bridgeToken(hash: string): string | null {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  const token = params.get("bridge");
  return token && /^[A-Za-z0-9_-]{16,128}$/.test(token) ? token : null;
}

/**
 * The WebSocket bridge. Calls made before the socket opens wait for it; when the socket closes,
 * every open and later call fails with one text.
 */
export function webSocketTransport(url: string, token: string): Transport {
  const socket = new WebSocket(`${url}?token=${encodeURIComponent(token)}`);
  const queue: string[] = [];
  const transport = new MessageTransport((m) => {
    const text = JSON.stringify(m);
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else if (socket.readyState === WebSocket.CONNECTING) queue.push(text);
    else throw new Error("the backend bridge is closed");
  });
  socket.addEventListener("open", () => {
    for (const text of queue.splice(0)) socket.send(text);
  });
  socket.addEventListener("message", (e) => {
    if (typeof e.data !== "string") return;
    try {
      transport.receive(JSON.parse(e.data) as ShellMessage);
    } catch (err) {
      console.error("bridge message unreadable", err);
    }
  });
  socket.addEventListener("close", () => transport.shutDown("the backend bridge is closed"));
  return transport;
}

export function shellTransport(win: Window = window): Transport {
  if (win.__QUORVEL_TRANSPORT__) return win.__QUORVEL_TRANSPORT__;
  const viaWebView = webViewTransport(win);
  if (viaWebView) return viaWebView;
  const token = bridgeToken(win.location.hash);
  if (token) {
    const scheme = win.location.protocol === "https:" ? "wss:" : "ws:";
    return webSocketTransport(`${scheme}//${win.location.host}/bridge`, token);
  }
  return disconnectedTransport();
}
