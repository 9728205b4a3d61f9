// The entry module.

import { createBackend } from "./backend/backend";
import { createBackendEvents, onMenuHistory } from "./backend/events";
import { shellTransport } from "./backend/providers";
import { setShellTransport } from "./backend/shell_helpers";
import { boot } from "./boot";
import { isMac } from "./core/helpers";
import { followColorScheme } from "./theme/follow";

followColorScheme();
if (isMac) document.documentElement.setAttribute("data-platform", "macos");

const transport = shellTransport();
setShellTransport(transport);
const backend = createBackend(transport);
const events = createBackendEvents(transport);

void boot({
  backend,
  events,
  onMenuHistory: (cb) => onMenuHistory(transport, cb),
  loadComponents: () => import("./components/index"),
  loadDeferred: () => import("./deferred/index"),
  loadDocEditor: () => import("./doc/doc_dialog").then((m) => m.loadDocEditor()),
});
