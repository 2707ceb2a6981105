// What a dragged card or row carries: the items' references, nothing else.

export interface DraggedRef {
  vaultId: string;
  itemId: string;
}

export function dragPayload(refs: readonly DraggedRef[]): string {
  return JSON.stringify(refs.map((r) => ({ vaultId: r.vaultId, itemId: r.itemId })));
}

/** The references of a drop; anything that does not read as such is left out. */
export function readDragPayload(text: string): DraggedRef[] {
  try {
    const list: unknown = JSON.parse(text);
    if (!Array.isArray(list)) return [];
    return list.filter((r): r is DraggedRef => !!r && typeof r.vaultId === "string" && typeof r.itemId === "string").map((r) => ({ vaultId: r.vaultId, itemId: r.itemId }));
  } catch {
    return [];
  }
}
