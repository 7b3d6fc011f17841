import { defineConfig } from "vite";

// The shell serves the built files from memory on its own scheme; JSX is compiled by esbuild.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  server: { port: 3000, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0 },
});
