/* The network namespace a dropped packet belongs to: its device's, or where
 * it has none yet (a packet a netfilter OUTPUT hook drops) its socket's. */
#ifndef VT_TRACE_NETNS_BPF_H
#define VT_TRACE_NETNS_BPF_H

#include "kernel_types.h"
#include <bpf/bpf_core_read.h>

/* The namespace's inode number, as stat(2) shows for /proc/PID/ns/net; 0
 * for a packet with neither device nor socket. */
static __always_inline unsigned int vt_skb_netns(struct sk_buff *skb)
{
  struct net_device *dev = BPF_CORE_READ(skb, dev);
  if (dev)
    return BPF_CORE_READ(dev, nd_net.net, ns.inum);
  struct sock *sk = BPF_CORE_READ(skb, sk);
  if (sk)
    return BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
  return 0;
}

#endif
