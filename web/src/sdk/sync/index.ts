export { SyncEngine, type EnqueueOptions, type SyncEngineOptions, type TrustedRecordCodec } from "./engine";
export { SyncFacade, createSyncEngine } from "./facade";
export { RealtimeSocket, type RealtimeOptions, type SocketLike } from "./realtime";
export * from "./types";
