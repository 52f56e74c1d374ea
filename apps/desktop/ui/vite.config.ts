import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  base: "./",
  cacheDir: process.env.TVRL_UI_CACHE_DIR ?? "node_modules/.vite",
  resolve: {
    alias: {
      "@page": here("../../../libs/renderd/page"),
      "@shell": here("../shell/page"),
    },
  },
  build: {
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    emptyOutDir: true,
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["tests/unit/**/*.test.{ts,tsx}"],
          setupFiles: ["tests/unit/setup.ts"],
          // The first test of a file also pays for jsdom and the imports; a loaded machine is slow.
          testTimeout: 30000,
        },
      },
      {
        extends: true,
        test: {
          name: "e2e",
          environment: "node",
          include: ["tests/e2e/**/*.e2e.ts"],
          testTimeout: 60000,
          hookTimeout: 60000,
          // A condition a loaded two-core machine reaches late is still reached: polls wait 30 s.
          expect: { poll: { timeout: 30000 } },
          fileParallelism: false,
        },
      },
    ],
  },
});
