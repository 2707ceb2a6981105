/* Prints each element that takes the keyboard focus, as assistive technology sees it: its role and
 * name, one line each ("ready" first), until killed. The window tests read it to move by Tab to a
 * named control instead of counting the tab stops before it. */
#include <atspi/atspi.h>
#include <stdio.h>

static void on_focus(AtspiEvent* event, void* data) {
  (void)data;
  if (event->detail1 != 1) return;
  gchar* role = atspi_accessible_get_role_name(event->source, NULL);
  gchar* name = atspi_accessible_get_name(event->source, NULL);
  /* One line per element, whatever its name holds. */
  for (gchar* c = name; c && *c; c++)
    if (*c == '\n' || *c == '\t') *c = ' ';
  printf("%s\t%s\n", role ? role : "", name ? name : "");
  fflush(stdout);
  g_free(role);
  g_free(name);
}

int main(void) {
  if (atspi_init() < 0) return 1;
  AtspiEventListener* listener = atspi_event_listener_new(on_focus, NULL, NULL);
  if (!atspi_event_listener_register(listener, "object:state-changed:focused", NULL)) return 1;
  printf("ready\n");
  fflush(stdout);
  atspi_event_main();
  return 0;
}
