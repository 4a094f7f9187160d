/* What the probe watch's BPF program writes into its ring buffer for each
 * probe packet dropped. Read by both the BPF program (C, -target bpf) and
 * the daemon (C++), so only plain C types of the same size on both. */
#ifndef VT_TRACE_DROP_RECORD_H
#define VT_TRACE_DROP_RECORD_H

struct vt_drop_record {
  unsigned long long location; /* the kernel address that freed the packet */
  unsigned int reason;         /* its enum skb_drop_reason value */
  unsigned char reply;         /* 0: the echo request to the address; 1: the reply from it */
  unsigned char pad[3];
};

#endif
