/* A host built against an installed core: started without an agent home (QXHOME names a
 * path that does not exist), the core must return from qx_init2 without starting. */
#include <qxcore.h>
#include <stdio.h>

int main(void) {
  qx_init2("cppAgent", "log", NULL, "installHost");
  if (initializeSDK != 0) {
    fprintf(stderr, "qx_init2 started the API without an agent home\n");
    return 1;
  }
  if (qx_bt_begin("/install", NULL, NULL, NULL, NULL, NULL) != NULL) {
    fprintf(stderr, "a transaction began without an agent home\n");
    return 1;
  }
  puts("qx_init2 returned without starting");
  return 0;
}
