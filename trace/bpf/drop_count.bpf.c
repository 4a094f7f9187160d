/* Counts every packet the kernel drops in the daemon's network namespace,
 * by drop reason, in a per-CPU array: no lock and no shared cache line on
 * the drop path. */
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#include "netns.bpf.h"

/* Set by the loader before the program is loaded. */
const volatile __u32 count_netns = 0; /* inode number of the namespace */
/* The array's size: one slot for each reason value the running kernel
 * names, and a last one for every value beyond (a subsystem's reasons). */
const volatile __u32 count_slots = 1;

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1); /* set to count_slots by the loader */
  __type(key, __u32);
  __type(value, __u64);
} counts SEC(".maps");

SEC("tp_btf/kfree_skb")
int count_drop(__u64 *ctx)
{
  struct sk_buff *skb = (struct sk_buff *)ctx[0];
  __u32 reason = (__u32)ctx[2];

  if (vt_skb_netns(skb) != count_netns)
    return 0;
  __u32 slot = reason < count_slots - 1 ? reason : count_slots - 1;
  __u64 *n = bpf_map_lookup_elem(&counts, &slot);
  if (n)
    *n += 1;
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
