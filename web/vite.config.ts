import { resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The main window paints its first frame from the document alone (index.html carries that frame):
// its stylesheet goes into the document, so no request stands between the document and the
// frame. The overlay keeps the file.
function inlineMainStylesheet(): Plugin {
  return {
    name: "qrv-inline-main-stylesheet",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("/index.html")) return html;
        const link = /<link rel="stylesheet"[^>]* href="\/(assets\/[^"]+\.css)">/;
        const file = link.exec(html)?.[1];
        const asset = file ? ctx.bundle[file] : undefined;
        if (!asset || asset.type !== "asset") throw new Error("index.html: no stylesheet to take in");
        const css = typeof asset.source === "string" ? asset.source : new TextDecoder().decode(asset.source);
        return html.replace(link, () => `<style>${css}</style>`);
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [inlineMainStylesheet()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        // The one stylesheet serves both pages; name it after the shared chunk it belongs to.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
      input: {
        main: resolve(__dirname, "index.html"),
        overlay: resolve(__dirname, "overlay.html"),
      },
    },
  },
  worker: { format: "es" },
  test: {
    environment: "happy-dom",
    globals: true,
    // The first test of a file also pays for importing the whole screen tree; on a loaded
    // machine that alone can pass vitest's 5 s default.
    testTimeout: 20000,
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
  },
});
