// The product's own words and address, shown on the welcome page and printed on the kit.
import { KIT_VARIANTS } from "../sdk/recovery/kit_pdf";

export const PRODUCT = {
  name: "Morvalen",
  tagline: KIT_VARIANTS.codes.subtitle,
  webHost: "morvalen.app",
  version: "0.1.69",
} as const;
