// The floor of the window's start: a bare GTK window with one WebKit view showing one line of
// text, started as the program is, on the same display. The page notes its first contentful
// paint in its title (the page's own clock, as milliseconds since the epoch); the title is
// printed and the program ends. With --stay it stays open instead, so that its memory can be
// read.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<p>Klipso</p>
<script>
new PerformanceObserver((list) => {
  for (const e of list.getEntries())
    if (e.name === "first-contentful-paint") document.title = "fcp " + (performance.timeOrigin + e.startTime);
}).observe({ type: "paint", buffered: true });
</script></body></html>)";

bool stay = false;

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    if (!title || std::strncmp(title, "fcp ", 4) != 0) return;
    std::printf("%s\n", title);
    std::fflush(stdout);
    if (!stay) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--stay") == 0) stay = true;
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);  // the program's window, fitted to the screen
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(view, PAGE, "https://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
