// A desktop drag source for the end-to-end tests: a small window titled "norvane drag source" that offers
// the files named on its command line as text/uri-list, the way a file manager does. The test drags from
// it with the X server's own pointer (xdotool), so the program under test receives a real drop.
//
// Prints "ready" once the window is shown, then "drag-end" (and "drag-failed N" when the drop was
// refused) on standard output, and ends after the drag.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Offer {
  std::vector<std::string> uris;
  bool failed = false;
};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  Offer offer;
  for (int i = 1; i < argc; ++i) {
    g_autoptr(GFile) file = g_file_new_for_commandline_arg(argv[i]);
    g_autofree gchar* uri = g_file_get_uri(file);
    offer.uris.emplace_back(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "norvane drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);

  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                     auto* o = static_cast<Offer*>(p);
                     std::vector<gchar*> uris;
                     for (auto& u : o->uris) uris.push_back(u.data());
                     uris.push_back(nullptr);
                     gtk_selection_data_set_uris(data, uris.data());
                     say("data-sent");
                   }),
                   &offer);
  g_signal_connect(area, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult r, gpointer p) -> gboolean {
                     static_cast<Offer*>(p)->failed = true;
                     std::printf("drag-failed %d\n", static_cast<int>(r));
                     std::fflush(stdout);
                     return TRUE;  // no slide-back animation
                   }),
                   &offer);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     say("drag-end");
                     gtk_main_quit();
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("ready");
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return offer.failed ? 1 : 0;
}
