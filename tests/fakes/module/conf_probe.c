/* A module that OpenSSL would load from a configuration file (a provider): loading it at all writes the
 * file named by ZELVOR_PROBE_MARKER, so a test sees whether a process read such a configuration. It then
 * registers as a provider with no algorithms, so a process that loads it goes on working. */
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

__attribute__((constructor)) static void mark_loaded(void) {
  const char* marker = getenv("ZELVOR_PROBE_MARKER");
  if (!marker) return;
  FILE* f = fopen(marker, "ab");
  if (!f) return;
  fputs("loaded\n", f);
  fclose(f);
}

struct dispatch {
  int function_id;
  void (*function)(void);
};
static const struct dispatch no_functions[] = {{0, 0}};

EXPORT int OSSL_provider_init(const void* core, const void* in, const struct dispatch** out, void** context) {
  (void)core;
  (void)in;
  *out = no_functions;
  *context = 0;
  return 1;
}
