// A tiny GTK 3 application for the accessibility tests: what the widget
// factory does not show. One window, "Torvix GTK Probe", holding
//
//   a password entry   (accessible id "password", placeholder "Password")
//   a name entry       (accessible id "name", placeholder "Your name")
//   a button "Greet"   (accessible id "greet"): sets the label to "Hello, <name>"
//   a label            (accessible id "status")
//
// It reports on stderr: "ready" once its window is mapped, "greeted <name>"
// for each press of the button.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

struct Widgets {
  GtkWidget* name = nullptr;
  GtkWidget* status = nullptr;
};

void setAccessibleId(GtkWidget* widget, const char* id) {
  atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id);
}

GtkWidget* entry(const char* id, const char* placeholder, bool visible) {
  GtkWidget* e = gtk_entry_new();
  GtkEntry* asEntry = reinterpret_cast<GtkEntry*>(e);
  gtk_entry_set_placeholder_text(asEntry, placeholder);
  gtk_entry_set_visibility(asEntry, visible ? TRUE : FALSE);
  setAccessibleId(e, id);
  return e;
}

void onGreet(GtkWidget*, gpointer data) {
  auto* w = static_cast<Widgets*>(data);
  const std::string name = gtk_entry_get_text(reinterpret_cast<GtkEntry*>(w->name));
  gtk_label_set_text(reinterpret_cast<GtkLabel*>(w->status), ("Hello, " + name).c_str());
  std::fprintf(stderr, "greeted %s\n", name.c_str());
  std::fflush(stderr);
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer) {
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  return FALSE;
}

void connect(GtkWidget* widget, const char* signal, GCallback handler, gpointer data) {
  g_signal_connect_data(widget, signal, handler, data, nullptr, static_cast<GConnectFlags>(0));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Widgets widgets;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(reinterpret_cast<GtkWindow*>(window), "Torvix GTK Probe");
  gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window), 360, 200);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* password = entry("password", "Password", false);
  widgets.name = entry("name", "Your name", true);
  GtkWidget* greet = gtk_button_new_with_label("Greet");
  setAccessibleId(greet, "greet");
  widgets.status = gtk_label_new("");
  setAccessibleId(widgets.status, "status");

  GtkBox* asBox = reinterpret_cast<GtkBox*>(box);
  for (GtkWidget* child : {password, widgets.name, greet, widgets.status})
    gtk_box_pack_start(asBox, child, FALSE, FALSE, 0);
  gtk_container_add(reinterpret_cast<GtkContainer*>(window), box);

  connect(greet, "clicked", reinterpret_cast<GCallback>(onGreet), &widgets);
  connect(window, "map-event", reinterpret_cast<GCallback>(onMapped), nullptr);
  connect(window, "destroy", reinterpret_cast<GCallback>(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
