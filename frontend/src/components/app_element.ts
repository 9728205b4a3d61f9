// qv-app: the page's one element in the document. Boot hands it the backend; it builds the
// container, provides it to everything below, renders the shell and starts the services.

import type { Backend } from "../backend/backend";
import type { BackendEvents } from "../backend/events";
import { createAppContainer, type AppOptions } from "../core/app_container";
import type { ServiceContainer } from "../core/container";
import { provide } from "../elements/view_element";

export class QvApp extends HTMLElement {
  container: ServiceContainer | null = null;

  async init(backend: Backend, events: BackendEvents, options?: AppOptions): Promise<ServiceContainer> {
    const container = createAppContainer(backend, events, options);
    this.container = container;
    provide(this, container);
    this.innerHTML = '<div class="qv-shell" data-field="shell"></div>';
    this.dataset.state = "starting";
    try {
      await container.start();
      this.dataset.state = "started";
    } catch (e) {
      this.dataset.state = "failed";
      throw e;
    }
    return container;
  }
}
