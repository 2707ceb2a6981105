export { createClient, type Client, type ClientAdapters, type ClientCore, type ClientOptions, type ClientWiring, type SignedOutReason, type WipeReason } from "./client";
export { ClipboardGuard, DEFAULT_CLIPBOARD_CLEAR_MS, type ClipboardAdapter } from "./clipboard_guard";
export { EventEmitter, type Listener } from "./events";
export { FingerprintMemo, FINGERPRINT_MEMO_LIMIT } from "./fingerprint_memo";
export { SLOT_NAMES, Slots, notAvailable, type SlotName } from "./slots";
