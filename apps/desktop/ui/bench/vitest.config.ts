// Runs the UI benchmarks (npm run bench): node environment, one file at a time, long limits.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  cacheDir: process.env.TVRL_UI_CACHE_DIR ?? "node_modules/.vite",
  test: {
    environment: "node",
    include: ["bench/slide_list.ts"],
    testTimeout: 600000,
    hookTimeout: 120000,
    fileParallelism: false,
  },
});
