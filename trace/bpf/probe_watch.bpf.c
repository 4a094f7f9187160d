/* Reports the drops of the watched probes' ICMP and ICMPv6 echo packets:
 * the request to a watched address and the reply from it that carry the
 * probe's echo identifier, in the namespace it is watched in. The program stays loaded;
 * a probe is watched while its key is in the map. Everything is filtered
 * here, in the kernel, so user space hears of the probes' packets only. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "drop_record.h"
#include "netns.bpf.h"

/* Set by the loader before the program is loaded. */
const volatile __u32 no_socket_reason = ~0U; /* SKB_DROP_REASON_NO_SOCKET here */

/* The probes watched now: their key, and the number of their watch. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __type(key, struct vt_probe_key);
  __type(value, __u64);
} watches SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096); /* set to a multiple of the page size by the loader */
} records SEC(".maps");

#define PACKET_LOOPBACK 5

/* The IPv4 header's fields read; the version and length come as one byte. */
struct ipv4_head {
  __u8 version_ihl;
  __u8 tos;
  __be16 tot_len;
  __be16 id;
  __be16 frag_off;
  __u8 ttl;
  __u8 protocol;
  __sum16 check;
  __be32 saddr;
  __be32 daddr;
};

struct icmp_echo {
  __u8 type;
  __u8 code;
  __sum16 checksum;
  __be16 id;
  __be16 sequence;
};

struct ipv6_head {
  __u8 version_class;
  __u8 class_flow[3];
  __be16 payload_len;
  __u8 nexthdr;
  __u8 hop_limit;
  __u8 saddr[16];
  __u8 daddr[16];
};

/* The watch key of an IPv4 packet at ip_at: an ICMP echo request (to its
 * destination) or echo reply (from its source); 0 for any other packet. */
static __always_inline int ipv4_key(unsigned char *ip_at, struct vt_probe_key *key, __u8 *reply)
{
  struct ipv4_head ip;
  if (bpf_probe_read_kernel(&ip, sizeof(ip), ip_at))
    return 0;
  if ((ip.version_ihl >> 4) != 4 || ip.protocol != 1 /* IPPROTO_ICMP */)
    return 0;
  __u32 ihl = ip.version_ihl & 0x0f;
  if (ihl < 5)
    return 0;
  struct icmp_echo icmp;
  if (bpf_probe_read_kernel(&icmp, sizeof(icmp), ip_at + ihl * 4))
    return 0;
  if (icmp.type == 8) {
    *reply = 0;
    __builtin_memcpy(key->addr, &ip.daddr, 4);
  } else if (icmp.type == 0) {
    *reply = 1;
    __builtin_memcpy(key->addr, &ip.saddr, 4);
  } else {
    return 0;
  }
  key->family = VT_PROBE_IPV4;
  key->echo_id = icmp.id;
  return 1;
}

/* The same for IPv6: an ICMPv6 (58) echo request (128) or reply (129)
 * right after the fixed header, as the probe sends it and a peer answers
 * it; a packet with extension headers before its ICMPv6 is not one. */
static __always_inline int ipv6_key(unsigned char *ip_at, struct vt_probe_key *key, __u8 *reply)
{
  struct ipv6_head ip;
  if (bpf_probe_read_kernel(&ip, sizeof(ip), ip_at))
    return 0;
  if ((ip.version_class >> 4) != 6 || ip.nexthdr != 58 /* IPPROTO_ICMPV6 */)
    return 0;
  struct icmp_echo icmp;
  if (bpf_probe_read_kernel(&icmp, sizeof(icmp), ip_at + sizeof(ip)))
    return 0;
  if (icmp.type == 128) {
    *reply = 0;
    __builtin_memcpy(key->addr, ip.daddr, 16);
  } else if (icmp.type == 129) {
    *reply = 1;
    __builtin_memcpy(key->addr, ip.saddr, 16);
  } else {
    return 0;
  }
  key->family = VT_PROBE_IPV6;
  key->echo_id = icmp.id;
  return 1;
}

/* tp_btf/kfree_skb: (struct sk_buff *skb, void *location,
 * enum skb_drop_reason reason, ...), every argument one u64 of ctx. */
SEC("tp_btf/kfree_skb")
int watch_drop(__u64 *ctx)
{
  struct sk_buff *skb = (struct sk_buff *)ctx[0];
  __u32 reason = (__u32)ctx[2];

  __be16 protocol = BPF_CORE_READ(skb, protocol);
  if (protocol != bpf_htons(0x0800) && protocol != bpf_htons(0x86DD)) /* ETH_P_IP, ETH_P_IPV6 */
    return 0;
  __u16 nh = BPF_CORE_READ(skb, network_header);
  if (nh == (__u16)~0U) /* not set */
    return 0;
  unsigned char *ip_at = BPF_CORE_READ(skb, head) + nh;
  struct vt_probe_key key = {};
  __u8 reply;
  if (protocol == bpf_htons(0x0800)) {
    if (!ipv4_key(ip_at, &key, &reply))
      return 0;
  } else if (!ipv6_key(ip_at, &key, &reply)) {
    return 0;
  }
  /* Every echo reply that reached the probe's raw socket is then freed by
   * the kernel's own ping socket lookup, which finds no socket for it
   * (ping_rcv, for ICMP and ICMPv6 alike). */
  if (reply && reason == no_socket_reason)
    return 0;
  /* A request to a multicast group comes back to this host as a looped
   * copy; that copy's end is not the request's. */
  if (!reply && BPF_CORE_READ_BITFIELD_PROBED(skb, pkt_type) == PACKET_LOOPBACK)
    return 0;
  key.netns = vt_skb_netns(skb);
  __u64 *watch = bpf_map_lookup_elem(&watches, &key);
  if (!watch)
    return 0;

  struct vt_probe_drop *d = bpf_ringbuf_reserve(&records, sizeof(*d), 0);
  if (!d)
    return 0;
  d->watch = *watch;
  struct vt_drop_record *r = &d->record;
  r->location = ctx[1];
  r->reason = reason;
  r->reply = reply;
  r->pad[0] = r->pad[1] = r->pad[2] = 0;
  /* The kernel's symbol table names the function here, whatever
   * kptr_restrict says and without /proc/kallsyms, which the daemon's
   * service cannot read. On failure the name stays empty and user space
   * falls back to the address. */
  static const char function_format[] = "%ps";
  __u64 args[1] = {ctx[1]};
  if (bpf_snprintf(r->function, sizeof(r->function), function_format, args, sizeof(args)) < 0)
    r->function[0] = 0;
  bpf_ringbuf_submit(d, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
