// Unmounts what a test rendered, so the next test starts with an empty document.
import { cleanup } from "@testing-library/preact";
import { afterAll, afterEach } from "vitest";

afterEach(() => cleanup());

// Effects still waiting for a frame run before the document is torn down; their
// fallback timer would otherwise fire afterwards and find no cancelAnimationFrame.
// Frame callbacks run in order, so this one comes after every earlier request.
afterAll(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
