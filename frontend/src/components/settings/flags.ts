// The hidden feature-flags page: the switchable flags and running the first-run setup again.

import { ViewElement } from "../../elements/view_element";
import { translate } from "../../i18n/format";
import { FEATURE_FLAGS } from "../../models/settings_model";
import { button, checkedOf, fieldOf, settingsGroup, switchField, toggle } from "./blocks";
import type { SettingsFlagsViewModel } from "./view_models";

export const FEATURE_FLAG_LIST = [
  { id: FEATURE_FLAGS, label: "settings.flags.featureFlags", hint: "settings.flags.featureFlagsHint" },
] as const;


export class QvSettingsFlags extends ViewElement<SettingsFlagsViewModel> {
  static override viewModelKey = "SettingsFlagsViewModel";
  private wired = false;

  observe(): void {
    if (!this.wired) {
      this.wired = true;
      this.addEventListener("change", (e) => {
        const f = fieldOf(e);
        if (!f?.field.startsWith("flag:") || !this.viewModel.configLoaded) return;
        this.viewModel.setFlag(f.field.slice(5), checkedOf(f.el)).catch((err) => console.error("set_config failed", err));
      });
      this.addEventListener("click", (e) => {
        if (!(e.target as Element).closest('[data-act="onboarding-restart"]')) return;
        this.closest("dialog")?.close();
        this.viewModel.restartOnboarding().catch((err) => console.error("onboarding restart failed", err));
      });
    }
    this.innerHTML = '<section class="qv-settings-section" id="sec-flags"></section>';
    const vm = this.viewModel;
    this.reactTo(
      () => FEATURE_FLAG_LIST.map((f) => vm.flagOn(f.id)),
      (on) => {
        const section = this.querySelector("#sec-flags");
        if (!section) return;
        if (!vm.flagOn(FEATURE_FLAGS)) {
          section.innerHTML = "";
          return;
        }
        section.innerHTML = settingsGroup({
          intro: translate("settings.flags.intro"),
          body:
            FEATURE_FLAG_LIST.map(
              (f, i) =>
                switchField(translate(f.label), toggle(`flag:${f.id}`, on[i]!, translate(f.label))) +
                `<p class="qv-set-hint">${translate(f.hint)}</p>`,
            ).join("") +
            switchField(
              translate("settings.flags.onboarding"),
              button("secondary", translate("settings.flags.onboardingRestart"), 'data-act="onboarding-restart"', { small: true }),
            ) +
            `<p class="qv-set-hint">${translate("settings.flags.onboardingHint")}</p>`,
        });
      },
    );
  }
}
