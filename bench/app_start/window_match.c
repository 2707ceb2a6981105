/* Watches an X window's picture, for the start-up benchmark: polling it is cheaper and finer than
 * a screenshot tool, so the moment a page is drawn is seen within a few milliseconds.
 *   window_match settle WID OUT [TIMEOUT_MS]   keeps the picture once a page is drawn (not a bare window) and stays the
 *       same for a second
 *   window_match wait WID REF SHARE [TIMEOUT_MS]   prints the CLOCK_MONOTONIC ms of the first grab
 *       whose share of pixels unlike REF is at most SHARE (exit 1 on timeout, with the last share)
 *   window_match change WID REF SHARE [TIMEOUT_MS]   the same, for the first grab unlike REF by more
 *   window_match diff A B                      the share of pixels unlike between two kept pictures
 * A pixel is unlike when a channel differs by more than 48. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
  uint32_t w, h;
  uint32_t* px;
} Picture;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void nap(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int grab(Display* d, Window w, Picture* out) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  out->w = a.width;
  out->h = a.height;
  out->px = realloc(out->px, sizeof(uint32_t) * out->w * out->h);
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++)
      out->px[y * a.width + x] = 0xffffff & (img->bits_per_pixel == 32 ? ((uint32_t*)(img->data + y * img->bytes_per_line))[x] : (uint32_t)XGetPixel(img, x, y));
  XDestroyImage(img);
  return 1;
}

static double unlike(const Picture* a, const Picture* b) {
  if (a->w != b->w || a->h != b->h) return 1.0;
  size_t n = (size_t)a->w * a->h, off = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t p = a->px[i], q = b->px[i];
    for (int s = 0; s < 24; s += 8) {
      int d = (int)((p >> s) & 255) - (int)((q >> s) & 255);
      if (d > 48 || d < -48) {
        off++;
        break;
      }
    }
  }
  return (double)off / n;
}

/* The share of pixels unlike the bottom-right corner's: a page drawn, not a bare window. */
static double ink(const Picture* p) {
  Picture bare = *p;
  size_t n = (size_t)p->w * p->h;
  bare.px = malloc(sizeof(uint32_t) * n);
  for (size_t i = 0; i < n; i++) bare.px[i] = p->px[n - 1];
  double share = unlike(p, &bare);
  free(bare.px);
  return share;
}

static int save(const char* path, const Picture* p) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  fwrite(&p->w, 4, 1, f);
  fwrite(&p->h, 4, 1, f);
  fwrite(p->px, 4, (size_t)p->w * p->h, f);
  return fclose(f) == 0;
}

static int load(const char* path, Picture* p) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  int ok = fread(&p->w, 4, 1, f) == 1 && fread(&p->h, 4, 1, f) == 1;
  if (ok) {
    p->px = malloc(sizeof(uint32_t) * p->w * p->h);
    ok = fread(p->px, 4, (size_t)p->w * p->h, f) == (size_t)p->w * p->h;
  }
  fclose(f);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  Picture a = {0}, b = {0};
  if (strcmp(argv[1], "diff") == 0) {
    if (!load(argv[2], &a) || !load(argv[3], &b)) return 2;
    printf("%.4f\n", unlike(&a, &b));
    return 0;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  Window w = (Window)strtoul(argv[2], NULL, 0);
  if (strcmp(argv[1], "settle") == 0) {
    double end = now_ms() + (argc > 4 ? atof(argv[4]) : 30000);
    int still = 0, have = 0;
    while (now_ms() < end) {
      if (grab(d, w, &a)) {
        still = have && unlike(&a, &b) < 0.002 ? still + 1 : 0;
        if (still >= 4 && ink(&a) > 0.003) return save(argv[3], &a) ? 0 : 2;
        Picture t = a;
        a = b;
        b = t;
        have = 1;
      }
      nap(250);
    }
    return 1;
  }
  int change = strcmp(argv[1], "change") == 0;
  if ((change || strcmp(argv[1], "wait") == 0) && argc >= 5) {
    if (!load(argv[3], &b)) return 2;
    double share = atof(argv[4]), last = 1.0, end = now_ms() + (argc > 5 ? atof(argv[5]) : 60000);
    while (now_ms() < end) {
      double t = now_ms();
      if (grab(d, w, &a) && ((last = unlike(&a, &b)) <= share) != change) {
        printf("%.1f\n", t);
        return 0;
      }
      nap(5);
    }
    fprintf(stderr, "no match: last share unlike %.4f\n", last);
    return 1;
  }
  return 2;
}
