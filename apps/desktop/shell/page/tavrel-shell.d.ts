// Types of the shell's page-side interface (tavrel-shell.js).

export declare const FILE_DROP_EVENT: "shell:file-drop";

// Resolves with the command's answer; rejects with the error record object or a text.
export declare function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;

// Resolves, once the connection is open, with a function that ends the subscription;
// rejects with a text when the connection cannot be opened.
export declare function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;

export declare function isDesktopShell(): boolean;

// Registers work to finish before the desktop window closes; the window waits for it a short
// while only. Answers a function that removes it.
export declare function onWindowClose(handler: () => unknown): () => void;
