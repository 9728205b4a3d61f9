// The first-run flow's model. The main window only asks it to open the flow when it is needed;
// the flow and its pages build on this.

export class OnboardingModel {
  static inject: readonly string[] = [];

  /** Nothing to offer until the first-run pages are there. */
  openIfNeeded(): void {}
}
