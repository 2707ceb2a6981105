export interface CatalogueEntry { path: string; verbs: string[]; auth: string; }
export const REST_CATALOGUE: readonly CatalogueEntry[] = [];
