// The desktop shell: one GTK window with a WebKitGTK web view showing the embedded interface, the
// application menu, the page's command channel and the events to the page. The only code that knows
// GTK and WebKit.
#pragma once

namespace nv::shell {

// Runs the application on the main thread until the quit sequence ends the process. `--automation`
// lets WebKitWebDriver drive the window. Returns a status only when the shell could not start (no
// display, a failed setup).
int run(int argc, char** argv);

// Chooses how the web process paints, through its environment: before any thread starts (the web
// process inherits the environment). Without a GPU render node the page is painted on the CPU rather
// than with GL on the software rasteriser, which paints no faster and holds tens of megabytes more;
// the web view then also leaves the page's layers uncomposited, the toolkit's own GL is off, and
// this process loads no GL driver at all (the web processes still do). A value the user set wins.
void prepare_renderer();

}  // namespace nv::shell
