// Unmounts what a test rendered, so the next test starts with an empty document.
import { cleanup } from "@testing-library/preact";
import { afterEach } from "vitest";

afterEach(() => cleanup());
