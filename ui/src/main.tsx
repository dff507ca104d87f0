// Page start-up: the cache and its invalidation, the library's list on its way, the update store, the
// platform class, the error hooks, then the root view.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { appApi } from "./api/commands";
import { createQueryClient, installInvalidation, prefetchLibrary } from "./api/queries";
import { isWindows } from "./lib/platform";
import { installMockCore } from "./mock/core";
import { takeFrameStats, takeRollFrames } from "./roll/frameStats";
import { initUpdateStore } from "./stores/update";
import { RootView } from "./views/RootView";
import "./index.css";

performance.mark("norvane:script-start");

// The in-memory core, only in the build made for the browser tests (left out of every other build).
if (import.meta.env.MODE === "mock") {
  installMockCore();
  window.__takeRollFrames = takeRollFrames;
  window.__takeFrameStats = takeFrameStats;
}

const queryClient = createQueryClient();
void installInvalidation(queryClient);
void prefetchLibrary(queryClient);
void initUpdateStore();
document.documentElement.classList.add(isWindows() ? "platform-windows" : "platform-mac");
document.addEventListener("contextmenu", (e) => e.preventDefault());
// Page errors go to the core's log; a failed report is dropped, so it cannot report itself again.
const report = (message: string) => void appApi.clientError(message).catch(() => undefined);
window.addEventListener("error", (e) => report(`${e.message} (${e.filename}:${e.lineno})`));
window.addEventListener("unhandledrejection", (e) => report(`unhandled rejection: ${String(e.reason)}`));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <RootView />
    </QueryClientProvider>
  </StrictMode>,
);
