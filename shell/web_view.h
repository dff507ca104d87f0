// The web view's side of the shell: the application and asset schemes, the page's command channel,
// events to the page, the navigation policy and files dropped from the desktop.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"

namespace nv::shell {

inline constexpr const char* kAppScheme = "norvane";
inline constexpr std::string_view kAppOrigin = "norvane://localhost";
inline constexpr const char* kStartPage = "norvane://localhost/index.html";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kFileDropEvent = "norvane://file-drop";

// Where a navigation may go. The page's own origin loads; links to the web, mail and phone open in
// the default handler when the user clicked them; everything else is refused.
enum class Navigation { Allow, Refuse, OpenExternally };
Navigation navigation_verdict(std::string_view uri, bool user_clicked_link);

// The file an asset URL path ("/%2Fhome%2F...%2Fcover.png") names, when its real path (symlinks
// resolved) lies inside the real path of `media_dir`; none otherwise.
std::optional<std::filesystem::path> asset_file_in_scope(std::string_view url_path, const std::filesystem::path& media_dir);

// Whether a GPU the web process could render with is there (a DRM render node).
bool gpu_render_node_present();

// A command from the page: its name, its arguments (none when not an object) and the one reply.
using Reply = std::function<void(bool ok, const Json& value)>;
using CommandSink = std::function<void(WebKitWebView* view, std::string name, std::optional<Json> args, Reply reply)>;

// What the page hears of one desktop drag of files over the window: "enter" with the dragged paths
// once the source has sent them, "over" while it moves, then either "drop" with the paths or "leave"
// when it went away without a drop. The toolkit announces a leave just before every drop as well, so a
// leave waits for `settle_leave` (run once the toolkit is idle) and a drop in between cancels it.
class FileDropSequence {
 public:
  struct Event {
    std::string type;
    Json paths = Json::array();
    int x = 0;
    int y = 0;
  };
  // Each call answers the events for the page, in order.
  // The pointer moved over the view; `request_paths` tells the caller to ask the source for its paths.
  std::vector<Event> motion(int x, int y, bool& request_paths);
  // The source's paths arrived; `finish` tells the caller the drop is complete (answer the source).
  std::vector<Event> paths_arrived(Json paths, bool& finish);
  void leave() { leave_pending_ = true; }
  std::vector<Event> settle_leave();
  // The button was let go over the view; the caller asks the source for the paths.
  void drop(int x, int y);

 private:
  enum class Phase { Outside, Entering, Inside, Dropping };
  Phase phase_ = Phase::Outside;
  bool entered_ = false;  // the page heard "enter" for this drag
  bool leave_pending_ = false;
  int x_ = 0;
  int y_ = 0;
};

// Registers both schemes on the context. `media_dir` answers the folder the asset scheme serves from
// (none until the library exists: every asset is refused then).
void register_schemes(WebKitWebContext* context, std::function<std::optional<std::filesystem::path>()> media_dir);

// The content manager with the page-side interface script and the command channel. Messages whose
// page is not on the application origin are refused. `painted` runs when the page reports its first
// contentful paint.
WebKitUserContentManager* make_content_manager(CommandSink commands, std::function<void()> painted);

// Navigation policy, new-window requests and file drops on a web view.
void install_view_policies(WebKitWebView* view, std::function<void(std::string_view event, std::string payload)> emit);

// Delivers one event to the page's listeners; the payload (compact JSON) is passed as an argument.
void emit_to_page(WebKitWebView* view, std::string_view event, std::string_view payload);

}  // namespace nv::shell
