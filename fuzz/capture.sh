#!/bin/bash
# Captures the seed inputs of the fuzz targets from the host's real tools,
# inside a network namespace of its own (veth pair, dummy links, routes,
# neighbours, filter rules with counters, queueing disciplines), and writes
# them under fuzz/corpus/<target>/. Run as root; rerun only to renew the
# seeds. The raw netlink link dump and the ICMP packets are read with
# python3's socket module.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus
ns=vtfz$$
peer=vtfzp$$

cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$ns"
ip netns add "$peer"
nsx() { ip netns exec "$ns" "$@"; }
inpeer() { ip netns exec "$peer" "$@"; }

# The namespace: lo, a veth to a peer namespace, two more veth pairs (one
# down, one with a jumbo MTU), routes through gateways with and without neighbours.
nsx ip link set lo up
ip link add va netns "$ns" type veth peer name vb netns "$peer"
nsx ip addr add 10.64.0.1/30 dev va
nsx ip link set va up
inpeer ip link set lo up
inpeer ip addr add 10.64.0.2/30 dev vb
inpeer ip link set vb up
nsx ip link add d0 type veth peer name d0p
nsx ip link set d0 mtu 9000 up
nsx ip addr add 198.18.5.1/24 dev d0
nsx ip link add d1 type veth peer name d1p
nsx ip route add default via 10.64.0.2
nsx ip route add 172.16.0.0/12 via 198.18.5.9
nsx ip route add 203.0.113.7 dev va
nsx ip neigh add 198.18.5.9 lladdr 02:00:00:00:00:09 dev d0 nud permanent
nsx ip neigh add 198.18.5.10 dev d0 nud incomplete 2>/dev/null || true
poke() { nsx bash -c "echo x >/dev/udp/$1/9" 2>/dev/null || true; }
poke 10.64.0.2
sleep 1

# Filter rules that count: a DROP of one address, a DROP of a network, a
# plain ACCEPT, a user chain.
nsx iptables -A INPUT -s 100.64.0.0/10 -j DROP
nsx iptables -A OUTPUT -d 10.64.0.2 -p udp -j DROP
nsx iptables -N vtchain
nsx iptables -A FORWARD -j vtchain
nsx iptables -A vtchain -d 203.0.113.0/24 -j DROP
nsx iptables -A INPUT -m conntrack --ctstate INVALID -j DROP
poke 10.64.0.2
poke 10.64.0.2

save() {  # save TARGET NAME: standard input into the corpus
  mkdir -p "$out/$1"
  cat >"$out/$1/$2"
}

nsx route -n | save route ns
route -n | save route host
nsx arp -n | save arp ns
arp -n | save arp host
nsx iptables -nvL -t filter | save iptables ns
iptables -nvL -t filter 2>/dev/null | save iptables host || true
nsx tc qdisc show | save tc ns
tc qdisc show | save tc host
nsx cat /proc/net/dev | save netdev ns
cat /proc/net/dev | save netdev host
nsx ethtool -S va | save ethtool veth
cat /proc/net/softnet_stat | save backlog host
# The SYN_RECV count, a line "%%", the limit.
{
  nsx bash -c "netstat -ant|grep SYN_RECV|wc -l"
  echo %%
  nsx cat /proc/sys/net/ipv4/tcp_max_syn_backlog
} | save tcpsyn ns
# The listing, then the three thresholds and the count, each after "%%".
{
  nsx arp -n
  for f in 1 2 3; do echo %%; cat /proc/sys/net/ipv4/neigh/default/gc_thresh$f; done
  echo %%
  nsx bash -c "arp -n | wc -l"
} | save arp ns_thresholds
# The expected-values file and `sysctl -a`, as the sysctl target reads
# them: the file, a line "%%", then the listing (kept to the interface
# keys, so the seeds stay small).
{
  printf 'net.ipv4.conf.###.rp_filter = 1\nnet.ipv4.neigh.###.gc_stale_time = 60\n'
  printf 'net.ipv4.ip_forward = 0\nnet.ipv4.tcp_tw_recycle = 0\n%%%%\n'
  nsx sysctl -a 2>/dev/null | grep -E '^net\.ipv4\.(conf\.[a-z0-9]+\.rp_filter|neigh\.[a-z0-9]+\.gc_stale_time|ip_forward) '
} | save sysctl ns

nsx python3 - "$out" <<'EOF'
import os, socket, struct, sys, time

out = sys.argv[1]

def save(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)

# One RTM_GETLINK dump, each answer datagram a seed.
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
RTM_GETLINK, NLM_F_REQUEST, NLM_F_DUMP = 18, 1, 0x300
req = struct.pack("=IHHII", 32, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + bytes(16)
s.sendto(req, (0, 0))
n = 0
while True:
    d = s.recv(65536)
    save("linkdump", "dump%d" % n, d)
    n += 1
    if struct.unpack_from("=H", d, 4)[0] == 3:  # NLMSG_DONE
        break

# ICMP as a raw socket receives it: an echo request and reply on lo, and a
# port unreachable for a UDP datagram to a closed port.
r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
r.settimeout(2)
def csum(b):
    if len(b) % 2: b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16: t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff
body = b"HELLO-R-U-THERE."
hdr = struct.pack("!BBHHH", 8, 0, 0, 0, 0)
r.sendto(struct.pack("!BBHHH", 8, 0, csum(hdr + body), 0, 0) + body, ("127.0.0.1", 0))
names = {8: "echo_request", 0: "echo_reply", 3: "unreachable"}
seen = set()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.sendto(b"x", ("127.0.0.1", 9))
deadline = time.time() + 3
while len(seen) < 3 and time.time() < deadline:
    try:
        p = r.recv(1024)
    except socket.timeout:
        break
    t = p[(p[0] & 15) * 4]
    if t in names and t not in seen:
        seen.add(t)
        save("ping", names[t], p)
EOF
echo "captured into $(pwd)/$out"
