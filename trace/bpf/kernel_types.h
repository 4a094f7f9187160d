/* The few kernel structures the drop tracer's programs read, declared here
 * rather than taken from a vmlinux.h dumped off the build machine's kernel:
 * each is marked preserve_access_index, so every field access becomes a
 * CO-RE relocation that libbpf resolves against the running kernel's BTF
 * at load time. Only the fields read are declared; their order and the
 * layout around them do not matter, nor that in the kernel some sit inside
 * anonymous unions and structs (libbpf looks through those). */
#ifndef VT_TRACE_KERNEL_TYPES_H
#define VT_TRACE_KERNEL_TYPES_H

#include <linux/types.h>

#define VT_CORE __attribute__((preserve_access_index))

struct ns_common {
  unsigned int inum;
} VT_CORE;

struct net {
  struct ns_common ns;
} VT_CORE;

/* A struct holding one pointer in the kernel, whatever CONFIG_NET_NS says. */
typedef struct {
  struct net *net;
} VT_CORE possible_net_t;

struct net_device {
  possible_net_t nd_net;
} VT_CORE;

struct sock_common {
  possible_net_t skc_net;
} VT_CORE;

struct sock {
  struct sock_common __sk_common;
} VT_CORE;

struct sk_buff {
  __u8 pkt_type : 3;
  struct net_device *dev;
  struct sock *sk;
  unsigned char *head;
  __u16 network_header;
  __be16 protocol;
} VT_CORE;

#endif
