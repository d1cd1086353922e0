/* A VNC viewer built on libvncclient, the peer of the host's tests.
 *
 *   vncpeer PORT vnc PASSWORD OUT1.ppm OUT2.ppm
 *       logs in with VNC Authentication, asks for ZRLE only, writes the first complete
 *       framebuffer to OUT1, clicks at (125, 210) and writes the framebuffer to OUT2 once that
 *       pixel area changed (or after 10 s).
 *   vncpeer PORT ard USER PASSWORD OUT1.ppm
 *       logs in with Apple Remote Desktop (type 30) only and writes the first framebuffer.
 *
 * Exits 0 on success, 1 on any failure. */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* gUser = "";
static const char* gPassword = "";
static int gUpdates = 0;

static char* getPassword(rfbClient* c) {
  (void)c;
  return strdup(gPassword);
}

static rfbCredential* getCredential(rfbClient* c, int type) {
  (void)c;
  if (type != rfbCredentialTypeUser) return NULL;
  rfbCredential* cred = calloc(1, sizeof *cred);
  cred->userCredential.username = strdup(gUser);
  cred->userCredential.password = strdup(gPassword);
  return cred;
}

static void finished(rfbClient* c) {
  (void)c;
  gUpdates++;
}

static int writePPM(rfbClient* c, const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  fprintf(f, "P6\n%d %d\n255\n", c->width, c->height);
  /* The default client format: red at 0, green at 8, blue at 16, little-endian 32 bits. */
  for (int i = 0; i < c->width * c->height; i++) {
    const unsigned char* p = c->frameBuffer + 4 * i;
    fputc(p[0], f);
    fputc(p[1], f);
    fputc(p[2], f);
  }
  return fclose(f) == 0;
}

static int waitUpdates(rfbClient* c, int count, int seconds) {
  time_t until = time(NULL) + seconds;
  while (gUpdates < count && time(NULL) < until) {
    int n = WaitForMessage(c, 100000);
    if (n < 0) return 0;
    if (n > 0 && !HandleRFBServerMessage(c)) return 0;
  }
  return gUpdates >= count;
}

int main(int argc, char** argv) {
  if (argc < 5) return 1;
  const int ard = strcmp(argv[2], "ard") == 0;
  if (ard && argc < 6) return 1;
  if (!ard && argc < 6) return 1;
  gUser = ard ? argv[3] : "";
  gPassword = ard ? argv[4] : argv[3];
  rfbClient* c = rfbGetClient(8, 3, 4);
  c->GetPassword = getPassword;
  c->GetCredential = getCredential;
  c->FinishedFrameBufferUpdate = finished;
  c->appData.encodingsString = "zrle";
  c->serverHost = strdup("127.0.0.1");
  c->serverPort = atoi(argv[1]);
  uint32_t schemes[] = {ard ? rfbARD : rfbVncAuth, 0};
  SetClientAuthSchemes(c, schemes, -1);
  if (!rfbInitClient(c, NULL, NULL)) return 1;
  if (!waitUpdates(c, 1, 10)) return 1;
  if (!writePPM(c, argv[ard ? 5 : 4])) return 1;
  if (ard) {
    rfbClientCleanup(c);
    return 0;
  }
  SendPointerEvent(c, 125, 210, rfbButton1Mask);
  SendPointerEvent(c, 125, 210, 0);
  /* The tile turns green in a later update. */
  time_t until = time(NULL) + 10;
  while (time(NULL) < until) {
    const unsigned char* p = c->frameBuffer + 4 * (170 * c->width + 70);
    if (p[0] == 46 && p[1] == 155 && p[2] == 58) break;
    if (!waitUpdates(c, gUpdates + 1, 2)) break;
  }
  if (!writePPM(c, argv[5])) return 1;
  rfbClientCleanup(c);
  return 0;
}
