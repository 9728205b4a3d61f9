// The deferred group: loaded after the first paint. The settings pages and the add-model dialog
// join it; elements it defines upgrade when it arrives.

export const DEFERRED_GROUP = "deferred";
