/* Holds a global key grab the way another program would, until killed. */
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: x11_grab_key KEYSYM MODMASK\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[1]));
  unsigned mods = (unsigned)strtoul(argv[2], NULL, 0);
  XGrabKey(d, code, mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  printf("grabbed\n");
  fflush(stdout);
  for (;;) pause();
}
