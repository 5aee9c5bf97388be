/* A small window at (x, y) whose button drags the given URIs as text/uri-list, like a file
 * manager does. Prints "sent" each time the drop target asks for the data.
 * Usage: drag_source X Y URI... */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gchar** uris;

static void send_uris(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
                      guint info, guint time, gpointer unused) {
    gtk_selection_data_set_uris(data, uris);
    printf("sent\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4)
        return 2;
    uris = argv + 3;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 80);
    GtkWidget* button = gtk_button_new_with_label("drag");
    GtkTargetEntry target = {"text/uri-list", 0, 0};
    gtk_drag_source_set(button, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(button, "drag-data-get", G_CALLBACK(send_uris), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), button);
    gtk_widget_show_all(window);
    printf("ready\n");
    fflush(stdout);
    gtk_main();
    return 0;
}
