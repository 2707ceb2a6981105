/* What a screen reader reads of a program's windows, for the start-up benchmark: the page's own
 * words (the "Todos N" of the codes list), not a guess from its pixels.
 *   page_text PID   prints each accessible's role, name and text, one a line, depth first */
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>

static void walk(AtspiAccessible* a, int depth) {
  if (!a || depth > 64) return;
  gchar* role = atspi_accessible_get_role_name(a, NULL);
  gchar* name = atspi_accessible_get_name(a, NULL);
  gchar* words = NULL;
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (text) {
    words = atspi_text_get_text(text, 0, 200, NULL);
    g_object_unref(text);
  }
  printf("%s\t%s\t%s\n", role ? role : "", name ? name : "", words ? words : "");
  g_free(role);
  g_free(name);
  g_free(words);
  int n = atspi_accessible_get_child_count(a, NULL);
  for (int i = 0; i < n; i++) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, NULL);
    walk(c, depth + 1);
    if (c) g_object_unref(c);
  }
}

int main(int argc, char** argv) {
  if (argc != 2 || atspi_init() < 0) return 2;
  guint pid = (guint)strtoul(argv[1], NULL, 10);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  int found = 0;
  for (int i = 0, n = atspi_accessible_get_child_count(desktop, NULL); i < n; i++) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, NULL);
    if (app && atspi_accessible_get_process_id(app, NULL) == pid) {
      walk(app, 0);
      found = 1;
    }
    if (app) g_object_unref(app);
  }
  return found ? 0 : 1;
}
