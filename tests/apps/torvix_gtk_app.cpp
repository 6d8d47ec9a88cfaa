// A tiny GTK 3 application for the accessibility tests: what the widget
// factory does not show. One window, "Torvix GTK Probe", holding
//
//   a password entry   (accessible id "password", placeholder "Password")
//   a name entry       (accessible id "name", placeholder "Your name")
//   a button "Greet"   (accessible id "greet"): sets the label to "Hello, <name>"
//   a label            (accessible id "status")
//
//   a button "Hover me" (accessible id "hover-target"): while the pointer is
//                      over it a label (accessible id "hover-hint") shows
//   a label "Drag me"  (accessible id "drag-source") that drags its text
//   a label "Drop here" (accessible id "drop-target") that takes text drops
//   a scale 0..100 at 50 (accessible id "volume"), moved by the wheel
//   a button "Paste"   (accessible id "paste"): reads the clipboard's text
//   a button "Copy"    (accessible id "copy"): puts "from gtk" on the clipboard
//
// With "--rows N" (for the benchmarks) the window also holds, in a scrolled
// panel below the rest, N rows of a label "Row i", a button "Button i"
// (accessible id "button-i") and a check box "Check i", and below them a
// chain of six nested boxes holding a button "Deep" (accessible id "deep"):
// a tree of 4 N + 30 or so nodes with one deep node.
//
// It reports on stderr: "ready" once its window is mapped, "greeted <name>"
// for each press of the button, "hovered" when the pointer enters the hover
// button, "dropped <text>" for each drop, "pasted <text>" for each paste
// ("pasted (none)" when the clipboard holds no text).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

gboolean onHoverEnter(GtkWidget*, GdkEvent*, gpointer hint) {
  gtk_widget_show(static_cast<GtkWidget*>(hint));
  report("hovered");
  return FALSE;
}

gboolean onHoverLeave(GtkWidget*, GdkEvent*, gpointer hint) {
  gtk_widget_hide(static_cast<GtkWidget*>(hint));
  return FALSE;
}

void onDragGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gtk_selection_data_set_text(data, "dragged card", -1);
}

void onDropReceived(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                    guint, guint time, gpointer) {
  guchar* text = gtk_selection_data_get_text(data);
  const std::string dropped = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  g_free(text);
  gtk_label_set_text(reinterpret_cast<GtkLabel*>(widget), ("Dropped: " + dropped).c_str());
  report("dropped " + dropped);
  gtk_drag_finish(context, TRUE, FALSE, time);
}

void onPaste(GtkWidget*, gpointer) {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  report(std::string("pasted ") + (text != nullptr ? text : "(none)"));
  g_free(text);
}

void onCopy(GtkWidget*, gpointer) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "from gtk", -1);
  report("copied");
}

// An event box around a label, so the label gets pointer events.
GtkWidget* boxedLabel(const char* text, const char* id) {
  GtkWidget* box = gtk_event_box_new();
  GtkWidget* label = gtk_label_new(text);
  gtk_container_add(reinterpret_cast<GtkContainer*>(box), label);
  setAccessibleId(box, id);
  return box;
}

// The rows of "--rows N", and the deep button under its nested boxes.
GtkWidget* manyRows(int rows) {
  GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  for (int i = 0; i < rows; ++i) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    const std::string n = std::to_string(i);
    GtkWidget* button = gtk_button_new_with_label(("Button " + n).c_str());
    setAccessibleId(button, ("button-" + n).c_str());
    for (GtkWidget* child : {gtk_label_new(("Row " + n).c_str()), button,
                             gtk_check_button_new_with_label(("Check " + n).c_str())})
      gtk_box_pack_start(reinterpret_cast<GtkBox*>(row), child, FALSE, FALSE, 0);
    gtk_box_pack_start(reinterpret_cast<GtkBox*>(list), row, FALSE, FALSE, 0);
  }
  GtkWidget* inner = gtk_button_new_with_label("Deep");
  setAccessibleId(inner, "deep");
  for (int level = 0; level < 6; ++level) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(reinterpret_cast<GtkBox*>(box), inner, FALSE, FALSE, 0);
    inner = box;
  }
  gtk_box_pack_start(reinterpret_cast<GtkBox*>(list), inner, FALSE, FALSE, 0);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_vexpand(scrolled, TRUE);
  gtk_container_add(reinterpret_cast<GtkContainer*>(scrolled), list);
  return scrolled;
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
  int rows = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
  Widgets widgets;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(reinterpret_cast<GtkWindow*>(window), "Torvix GTK Probe");
  gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window), 360, 420);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* password = entry("password", "Password", false);
  widgets.name = entry("name", "Your name", true);
  GtkWidget* greet = gtk_button_new_with_label("Greet");
  setAccessibleId(greet, "greet");
  widgets.status = gtk_label_new("");
  setAccessibleId(widgets.status, "status");

  GtkWidget* hover = gtk_button_new_with_label("Hover me");
  setAccessibleId(hover, "hover-target");
  GtkWidget* hint = gtk_label_new("Shown while hovered");
  setAccessibleId(hint, "hover-hint");
  GtkWidget* dragSource = boxedLabel("Drag me", "drag-source");
  GtkWidget* dropTarget = gtk_label_new("Drop here");
  setAccessibleId(dropTarget, "drop-target");
  GtkWidget* volume = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
  gtk_range_set_value(reinterpret_cast<GtkRange*>(volume), 50);
  setAccessibleId(volume, "volume");
  GtkWidget* paste = gtk_button_new_with_label("Paste");
  setAccessibleId(paste, "paste");
  GtkWidget* copy = gtk_button_new_with_label("Copy");
  setAccessibleId(copy, "copy");

  gtk_drag_source_set(dragSource, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_text_targets(dragSource);
  gtk_drag_dest_set(dropTarget, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_text_targets(dropTarget);

  GtkBox* asBox = reinterpret_cast<GtkBox*>(box);
  for (GtkWidget* child : {password, widgets.name, greet, widgets.status, hover, hint, dragSource,
                           dropTarget, volume, paste, copy})
    gtk_box_pack_start(asBox, child, FALSE, FALSE, 0);
  if (rows > 0) gtk_box_pack_start(asBox, manyRows(rows), TRUE, TRUE, 0);
  gtk_container_add(reinterpret_cast<GtkContainer*>(window), box);

  connect(greet, "clicked", reinterpret_cast<GCallback>(onGreet), &widgets);
  connect(window, "map-event", reinterpret_cast<GCallback>(onMapped), nullptr);
  connect(hover, "enter-notify-event", reinterpret_cast<GCallback>(onHoverEnter), hint);
  connect(hover, "leave-notify-event", reinterpret_cast<GCallback>(onHoverLeave), hint);
  connect(dragSource, "drag-data-get", reinterpret_cast<GCallback>(onDragGet), nullptr);
  connect(dropTarget, "drag-data-received", reinterpret_cast<GCallback>(onDropReceived), nullptr);
  connect(paste, "clicked", reinterpret_cast<GCallback>(onPaste), nullptr);
  connect(copy, "clicked", reinterpret_cast<GCallback>(onCopy), nullptr);
  connect(window, "destroy", reinterpret_cast<GCallback>(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_hide(hint);
  gtk_main();
  return 0;
}
