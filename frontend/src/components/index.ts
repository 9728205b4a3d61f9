// The components group: everything the main window needs before it renders.

import { configure } from "mobx";
import "../styles/components.css";
import "../styles/main_window.css";
import { defineElements } from "./define";

// Observed state changes only inside actions.
configure({ enforceActions: "observed" });
defineElements();

export { QvApp } from "./app_element";
