/* lwIP's compiler and platform definitions for 64-bit Windows (mingw-w64). No Windows header here: lwIP's
 * socket names must not meet winsock's in one file. */
#ifndef LWIP_ARCH_CC_H
#define LWIP_ARCH_CC_H

#include <stdlib.h>
#include <sys/time.h> /* struct timeval */

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_ERRNO_STDINCLUDE 1
#define IPV6_FRAG_COPYHEADER 1

#define LWIP_RAND() ((u32_t)rand())

#ifdef LWIP_NOASSERT_ON_ERROR
#define LWIP_ERROR(message, expression, handler) \
  do {                                           \
    if (!(expression)) {                         \
      handler;                                   \
    }                                            \
  } while (0)
#endif

typedef unsigned int sys_prot_t;

#endif /* LWIP_ARCH_CC_H */
