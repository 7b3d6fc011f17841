import { defineConfig } from "vite";
import pkg from "./package.json";

// The shell serves the built files from memory on its own scheme; JSX is compiled by esbuild.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  define: { __APP_VERSION__: JSON.stringify(pkg.version) },
  server: { port: 3000, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0 },
  test: { include: ["tests/unit/**/*.test.ts"], environment: "node" },
} as Parameters<typeof defineConfig>[0]);
