#ifndef KALVENTO_LWIPOPTS_H
#define KALVENTO_LWIPOPTS_H

/* One lwIP instance driven from one executor: no threads, no sockets API. */
#define NO_SYS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1

/* Memory comes from the heap; the per-device limits are enforced above lwIP. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_OVERFLOW_CHECK 0
#define LWIP_ALLOW_MEM_FREE_FROM_OTHER_CONTEXT 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 0
#define LWIP_IPV6_REASS 1
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_FRAG 0
#define IP_DEFAULT_TTL 64
#define LWIP_IPV6_NUM_ADDRESSES 4
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NUM_NETIF_CLIENT_DATA 1

#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ALTCP 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0

/* Windows of several MiB: a long path must not be held to 64 KiB per flow. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
/* The cap of every connection's segment size; each one's own is the
   netif's MTU less headers (TCP_CALCULATE_EFF_SEND_MSS) and the peer's MSS.
   The TUN's default MTU of 9000 gets segments as large as the kernel's. */
#define TCP_MSS 8960
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN 0xfff0
#define TCP_SNDLOWAT (16 * 1024)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
/* Received packets that stay in their writer's buffers (no copy). */
#define LWIP_SUPPORT_CUSTOM_PBUF 1
#define TCP_OOSEQ_MAX_BYTES (4 * 1024 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 4096
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 0xff
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_TCP_PCB_NUM_EXT_ARGS 0

#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0
#define PBUF_POOL_BUFSIZE 1600
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_UDP_PCB 4096

/* The device computes no checksums of its own, so lwIP does both ways. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define LWIP_CHECKSUM_ON_COPY 1
/* TCP segments the netif joined were checked on the way in: lwIP's own
   check is switched off for them alone, and every check for the packets of
   a netif whose tunnel authenticates them (Netif::SetAuthenticated). */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define LWIP_CHKSUM kalvento_lwip_chksum

#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) kalvento_lwip_route()
#define LWIP_HOOK_IP6_ROUTE(src, dest) kalvento_lwip_route()

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_API 0
#define LWIP_DEBUG 0

#endif
