/* What the probe watch's BPF program writes into its ring buffer for each
 * probe packet dropped. Read by both the BPF program (C, -target bpf) and
 * the daemon (C++), so only plain C types of the same size on both. */
#ifndef VT_TRACE_DROP_RECORD_H
#define VT_TRACE_DROP_RECORD_H

/* Room for a function's name and its module: C function names in the
 * kernel stay far below this. A name that fills it may have been cut. */
#define VT_DROP_FUNCTION_SIZE 128

struct vt_drop_record {
  unsigned long long location; /* the kernel address that freed the packet */
  unsigned int reason;         /* its enum skb_drop_reason value */
  unsigned char reply;         /* 0: the echo request to the address; 1: the reply from it */
  unsigned char pad[3];
  /* The location as the kernel's own symbol table names it ("%ps": the
   * function without offset, " [module]" after it for a module's; "0x..."
   * where the kernel has no name for it), NUL-terminated. Named in the
   * kernel because the daemon may not read /proc/kallsyms. */
  char function[VT_DROP_FUNCTION_SIZE];
};

/* What the probe watch's ring buffer carries: the record, after the number
 * of the watch it belongs to (the value its key maps to). */
struct vt_probe_drop {
  unsigned long long watch;
  struct vt_drop_record record;
};

/* The key of one watched probe: its address family, the address, the
 * namespace it is watched in and its echo identifier. */
struct vt_probe_key {
  unsigned char addr[16];      /* network byte order; an IPv4 address in the first 4, the rest 0 */
  unsigned int netns;          /* inode number of the namespace */
  unsigned short echo_id;      /* network byte order */
  unsigned char family;        /* VT_PROBE_IPV4 or VT_PROBE_IPV6 */
  unsigned char pad;           /* 0 */
};

#define VT_PROBE_IPV4 4
#define VT_PROBE_IPV6 6

#endif
