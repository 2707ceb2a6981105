export { SyncEngine, type EnqueueOptions, type SyncEngineOptions } from "./engine";
export { SyncFacade, installSync } from "./facade";
export { RealtimeSocket, type RealtimeOptions, type SocketLike } from "./realtime";
export * from "./types";
