import { defineConfig } from "vite";
import pkg from "./package.json";

// The shell serves the built files from memory on its own scheme; JSX is compiled by esbuild.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  define: { __APP_VERSION__: JSON.stringify(pkg.version) },
  server: { port: 3000, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0, chunkSizeWarningLimit: 1024 },
  // A test that imports a module first pays for its transform; on a busy machine that alone can
  // pass the default five seconds.
  test: { include: ["tests/unit/**/*.test.ts"], setupFiles: ["tests/unit/setup.ts"], environment: "node", testTimeout: 120_000 },
} as Parameters<typeof defineConfig>[0]);
