import { configure } from "mobx";
import { defineElements } from "../src/components/define";

configure({ enforceActions: "observed" });
defineElements();

export function mount(html: string): HTMLElement {
  const host = document.createElement("div");
  host.innerHTML = html;
  document.body.appendChild(host);
  return host;
}
