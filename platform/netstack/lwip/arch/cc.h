#ifndef KALVENTO_LWIP_ARCH_CC_H
#define KALVENTO_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
unsigned int kalvento_lwip_rand(void);
void kalvento_lwip_assert(const char *msg, const char *file, int line);
struct netif;
/* Replies made while a packet is being taken in (resets, ICMP) leave by the
   netif it came in on: netifs have no routes, and two may share an address. */
struct netif *kalvento_lwip_route(void);
/* The Internet sum of every segment sent and taken in: lwIP's own adds two
   bytes a step, and took a quarter of a bulk sender's thread. */
unsigned short kalvento_lwip_chksum(const void *data, int len);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() kalvento_lwip_rand()
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) kalvento_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_NO_UNISTD_H 0
#define LWIP_ERRNO_STDINCLUDE 1

#endif
