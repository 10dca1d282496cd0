// The one part of Node's own types the client's declarations use, for a type check without the
// @types/node package (which Debian does not carry).
declare module 'node:events' {
  export class EventEmitter {
    on(eventName: string | symbol, listener: (...args: any[]) => void): this;
    once(eventName: string | symbol, listener: (...args: any[]) => void): this;
    off(eventName: string | symbol, listener: (...args: any[]) => void): this;
    emit(eventName: string | symbol, ...args: any[]): boolean;
  }
}
declare class AbortSignal {
  readonly aborted: boolean;
}
