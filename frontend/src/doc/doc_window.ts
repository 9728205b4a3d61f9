// The document editor group: the document window joins it.

export const DOC_EDITOR_GROUP = "doc-editor";
