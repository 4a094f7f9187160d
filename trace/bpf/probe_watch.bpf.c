/* Reports the drops of one probe's ICMP echo packets: the request to the
 * address and the reply from it that carry the probe's echo identifier, in
 * the daemon's network namespace. Everything is filtered here, in the
 * kernel, so user space hears of the probe's packets only. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "drop_record.h"
#include "netns.bpf.h"

/* Set by the loader before the program is loaded. */
const volatile __u32 watch_netns = 0;      /* inode number of the namespace */
const volatile __u32 watch_addr = 0;       /* network byte order */
const volatile __u16 watch_echo_id = 0;    /* network byte order */
const volatile __u32 no_socket_reason = ~0U; /* SKB_DROP_REASON_NO_SOCKET here */

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096); /* set to a multiple of the page size by the loader */
} records SEC(".maps");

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

/* tp_btf/kfree_skb: (struct sk_buff *skb, void *location,
 * enum skb_drop_reason reason, ...), every argument one u64 of ctx. */
SEC("tp_btf/kfree_skb")
int watch_drop(__u64 *ctx)
{
  struct sk_buff *skb = (struct sk_buff *)ctx[0];
  __u32 reason = (__u32)ctx[2];

  if (BPF_CORE_READ(skb, protocol) != bpf_htons(0x0800)) /* ETH_P_IP */
    return 0;
  __u16 nh = BPF_CORE_READ(skb, network_header);
  if (nh == (__u16)~0U) /* not set */
    return 0;
  unsigned char *ip_at = BPF_CORE_READ(skb, head) + nh;
  struct ipv4_head ip;
  if (bpf_probe_read_kernel(&ip, sizeof(ip), ip_at))
    return 0;
  if ((ip.version_ihl >> 4) != 4 || ip.protocol != 1 /* IPPROTO_ICMP */)
    return 0;
  __u32 ihl = ip.version_ihl & 0x0f;
  if (ihl < 5)
    return 0;
  if (ip.saddr != watch_addr && ip.daddr != watch_addr)
    return 0;
  struct icmp_echo icmp;
  if (bpf_probe_read_kernel(&icmp, sizeof(icmp), ip_at + ihl * 4))
    return 0;
  if (icmp.id != watch_echo_id)
    return 0;
  __u8 reply;
  if (icmp.type == 8 && ip.daddr == watch_addr)
    reply = 0;
  else if (icmp.type == 0 && ip.saddr == watch_addr)
    reply = 1;
  else
    return 0;
  /* Every echo reply that reached the probe's raw socket is then freed by
   * the kernel's own ping socket lookup, which finds no socket for it. */
  if (reply && reason == no_socket_reason)
    return 0;
  if (vt_skb_netns(skb) != watch_netns)
    return 0;

  struct vt_drop_record *r = bpf_ringbuf_reserve(&records, sizeof(*r), 0);
  if (!r)
    return 0;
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
  bpf_ringbuf_submit(r, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
