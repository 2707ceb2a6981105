export { SyncEngine, type EnqueueOptions, type SyncEngineOptions, type TrustedRecordCodec } from "./engine";
export { SyncFacade, installSync } from "./facade";
export { RealtimeSocket, type RealtimeOptions, type SocketLike } from "./realtime";
export * from "./types";
