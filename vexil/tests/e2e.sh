#!/bin/bash
# End-to-end tests of vexil: the real binary against the host stand-ins,
# inside private network and mount namespaces so the host's interfaces,
# /var/log and firewall are never touched.
# usage: e2e.sh VEXIL LIBDIR TESTLIBDIR NOIFACELIBDIR KWINTDIR
set -u

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for namespaces"; exit 77; }
  unshare --net --mount true 2>/dev/null || { echo "SKIP: unshare not permitted"; exit 77; }
  snapshot() { ip -o link show | sed 's/ link\/.*//' | sort; ls -la /var/log/harbela 2>&1; }
  before=$(snapshot)
  work=$(mktemp -d /tmp/vexil-e2e.XXXXXX)
  unshare --net --mount bash "$0" --inside "$work" "$@"
  rc=$?
  rm -rf "$work"
  after=$(snapshot)
  if [ "$before" != "$after" ]; then
    echo "FAIL: host state changed by the suite"; diff <(echo "$before") <(echo "$after"); exit 1
  fi
  exit $rc
fi

shift
WORK=$1 VEXIL=$2 LIBDIR=$3 TESTLIBDIR=$4 NOIFACEDIR=$5 KWINTDIR=$6

set -e
mount --make-rprivate /
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /var/log
mkdir /var/log/harbela
ip link set lo up
set +e

export TARNLINK_STATE_DIR=$WORK/tarnlink KWINT_STATE_DIR=$WORK/kwint
export PATH=$KWINTDIR:$PATH LD_LIBRARY_PATH=$LIBDIR
LOG=/var/log/harbela/vexil.log
TS='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
failures=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; failures=$((failures + 1)); }

# vx NAME STATUS ARGS...: runs vexil on a fresh log, checks the exit status,
# that stdout stays empty, and that every log line carries its timestamp.
vx() {
  local name=$1 want=$2; shift 2
  : > "$LOG"
  "$VEXIL" "$@" > "$WORK/out" 2> "$WORK/err"
  local got=$?
  [ "$got" = "$want" ] || { bad "$name: status $got, want $want"; cat "$WORK/err"; return 1; }
  [ ! -s "$WORK/out" ] || { bad "$name: wrote to stdout"; return 1; }
  if grep -Evq "^$TS \[" "$LOG"; then bad "$name: log line without timestamp"; cat "$LOG"; return 1; fi
  return 0
}

# expect_log NAME: the log, timestamps removed, must equal stdin exactly.
expect_log() {
  local want; want=$(cat)
  local got; got=$(sed -E "s#^$TS ##" "$LOG")
  if [ "$got" == "$want" ]; then ok "$1"; else
    bad "$1: log differs"; diff <(echo "$want") <(echo "$got")
  fi
}

# last_line_is NAME TEXT: the log's last line, timestamp removed, is TEXT.
last_line_is() {
  local got; got=$(tail -n 1 "$LOG" | sed -E "s#^$TS ##")
  if [ "$got" == "$2" ]; then ok "$1"; else bad "$1: last line: $got"; fi
}
check() { if eval "$2"; then ok "$1"; else bad "$1"; fi; }
idx() { cat "/sys/class/net/$1/ifindex"; }
nat() { kwint NetworkService.firewall.nat.ListNATrules | tr '\n' ';'; }
addrs() { ip -4 -o addr show dev "$1" | awk '{print $4}' | tr '\n' ' ' | sed 's/ $//'; }
D='[vexil-cdriver]'
NATOK='[vexil] [kwint] output: success'
FAILED='failed: Cannot configure network by vexil:'
W='vexil/libvexil/drivers/tarn'

# ---- command line -------------------------------------------------------
USAGE="Usage of $VEXIL:
  -act string
    	action list: create_vswitch/update_vswitch/delete_vswitch/create_dhcpd/update_dhcpd/create_physical_bridge
  -addr string
    	IPv4 address
  -bridge string
    	bridge name
  -dhcprange string
    	dhcp IP range splited by a comma without space
  -display
    	display in TARN
  -dnsservers string
    	dhcp server list splited by a comma without space
  -ifname string
    	interface name
  -mask string
    	subnet mask"

vx "no options" 0 && expect_log "no options" <<< "[vexil_cli] Undefined action!"
vx "other case" 0 -act Create_vswitch -bridge br1 && expect_log "other case" <<< "[vexil_cli] Undefined action!"
vx "-h" 2 -h && check "-h usage" '[ "$(cat $WORK/err)" == "$USAGE" ] && [ ! -s $LOG ]'
vx "undefined flag" 2 -bogus x &&
  check "undefined flag message" '[ "$(cat $WORK/err)" == "flag provided but not defined: -bogus
$USAGE" ]'

# ---- vswitch life cycle -------------------------------------------------
CONF1='{"default_gateway":"10.0.3.254","display_name":"Container Network (br1)","domain_name_server_1":"","domain_name_server_2":"","domain_name_server_type":"AUTO","ifname":"br1","ip":"10.0.3.1","ip4_type":"STATIC","ip6_type":"DISABLED","iptables_forward":"1","mtu":1500,"number_of_physical_nic":0,"physical_nic":"","stp":false,"subnet_mask":"255.255.255.0","vswitch_name":"br1"}'
vx "create vswitch" 0 -act create_vswitch -bridge br1 -addr 10.0.3.1 -mask 255.255.255.0 \
  -dhcprange 10.0.3.2,10.0.3.254 -display && expect_log "create vswitch log" <<EOT
$D [New_bridge_config_wrapper] input=br1
$D [New_bridge_config_wrapper] return code=0x0
$D [Set_bridge_config_by_ifname_wrapper] input=br1, $CONF1
$D [Set_bridge_config_by_ifname_wrapper] return code=0x0
$D [Setup_by_config] input=br1
$D [Setup_by_config] return code=0x0
[vexil] [kwint] parameters: NetworkService.firewall.nat.AddNATrule ip=10.0.3.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0
$NATOK
[vexil] successfully created vswitch br1
EOT
check "bridge br1 in kernel" '[ -d /sys/class/net/br1/bridge ] && [ "$(addrs br1)" = 10.0.3.1/24 ]'
check "NAT rule added" '[ "$(nat)" = "ip=10.0.3.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0;" ]'

vx "create existing vswitch" 1 -act create_vswitch -bridge br1 -addr 10.0.3.1 -mask 255.255.255.0 \
  -dhcprange 10.0.3.2,10.0.3.254 && expect_log "create existing vswitch log" <<< \
  "[vexil_cli] create_vswitch $FAILED Vswitch br1 already exists!"

I1=$(idx br1)
CONF2='{"default_gateway":"10.0.4.254","display_name":"Container Network (br1)","domain_name_server_1":"","domain_name_server_2":"","domain_name_server_type":"AUTO","ifname":"br1","ip":"10.0.4.1","ip4_type":"STATIC","ip6_type":"DISABLED","iptables_forward":"1","mtu":1500,"number_of_physical_nic":0,"physical_nic":"","stp":false,"subnet_mask":"255.255.0.0","vswitch_name":"br1"}'
vx "update vswitch" 0 -act update_vswitch -bridge br1 -addr 10.0.4.1 -mask 255.255.0.0 \
  -dhcprange 10.0.4.2,10.0.4.254 && expect_log "update vswitch log" <<EOT
$D [AUTO_Get_bridge_config_wrapper] input=$I1
$D [AUTO_Get_bridge_config_wrapper] return code=0x0
[vexil] [kwint] parameters: NetworkService.firewall.nat.DelNATrule ip=10.0.3.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0
$NATOK
$D [Set_bridge_config_by_ifname_wrapper] input=br1, $CONF2
$D [Set_bridge_config_by_ifname_wrapper] return code=0x0
$D [Setup_by_config] input=br1
$D [Setup_by_config] return code=0x0
[vexil] [kwint] parameters: NetworkService.firewall.nat.AddNATrule ip=10.0.4.1 netmask=16 incomingif=br1 outgoingif=all isvpn=0
$NATOK
[vexil] successfully updated vswitch br1
EOT
check "br1 readdressed" '[ "$(addrs br1)" = 10.0.4.1/16 ]'
check "NAT rule replaced" '[ "$(nat)" = "ip=10.0.4.1 netmask=16 incomingif=br1 outgoingif=all isvpn=0;" ]'

# ---- DHCP service -------------------------------------------------------
REC1='{"ifname":"br1","dhcp_ip_range_s":"10.0.4.2","dhcp_ip_range_e":"10.0.4.254","dhcp_mask":"255.255.0.0","dhcp_status":"enable","max_lease_time":"43200","DNS_primary":"10.0.4.1","DNS_secondary":"","option_routers":"10.0.4.1"}'
vx "update missing dhcpd" 1 -act update_dhcpd -bridge br1 -addr 10.0.4.1 -mask 255.255.0.0 \
  -dhcprange 10.0.4.2,10.0.4.254 -dnsservers 8.8.8.8 && expect_log "update missing dhcpd log" <<EOT
$D [Get_dhcpserver_conf] return code=0x0
[vexil_cli] update_dhcpd $FAILED The DHCP service for br1 does not exist!
EOT
vx "create dhcpd" 0 -act create_dhcpd -bridge br1 -addr 10.0.4.1 -mask 255.255.0.0 \
  -dhcprange 10.0.4.2,10.0.4.254 -dnsservers 10.0.4.1,0.0.0.0 && expect_log "create dhcpd log" <<EOT
$D [Get_dhcpserver_conf] return code=0x0
$D [Add_dhcpserver] input=$I1, $REC1
$D [Add_dhcpserver] return code=0x0
[vexil] [kwint] parameters: NetworkService.external_dev.add_dns_service ip=10.0.4.1
$NATOK
[vexil] successfully created DHCP service for br1
EOT
check "DNS service kept by kwint" '[ "$(kwint NetworkService.external_dev.list_dns_services)" = 10.0.4.1 ]'
vx "create existing dhcpd" 1 -act create_dhcpd -bridge br1 -addr 10.0.4.1 -mask 255.255.0.0 \
  -dhcprange 10.0.4.2,10.0.4.254 -dnsservers 10.0.4.1 &&
  last_line_is "create existing dhcpd log" "[vexil_cli] create_dhcpd $FAILED The DHCP service for br1 already exists!"

OFF1=${REC1/\"enable\"/\"disable\"}
REC2='{"ifname":"br1","dhcp_ip_range_s":"10.0.4.10","dhcp_ip_range_e":"10.0.4.20","dhcp_mask":"255.255.0.0","dhcp_status":"enable","max_lease_time":"43200","DNS_primary":"8.8.8.8","DNS_secondary":"8.8.4.4","option_routers":"10.0.4.1"}'
vx "update dhcpd" 0 -act update_dhcpd -bridge br1 -addr 10.0.4.1 -mask 255.255.0.0 \
  -dhcprange 10.0.4.10,10.0.4.20 -dnsservers 8.8.8.8,8.8.4.4 && expect_log "update dhcpd: disabled old, then new" <<EOT
$D [Get_dhcpserver_conf] return code=0x0
$D [Edit_dhcpserver] input=$I1, $OFF1
$D [Edit_dhcpserver] return code=0x0
$D [Edit_dhcpserver] input=$I1, $REC2
$D [Edit_dhcpserver] return code=0x0
[vexil] successfully updated DHCP service for br1
EOT
check "stored DHCP record is the new one" \
  "python3 -c 'import json,sys; d=json.load(open(\"$TARNLINK_STATE_DIR/dhcpd.json\")); sys.exit(d[\"br1\"]!=json.loads(sys.argv[1]))' '$REC2'"

# ---- bad input: a clear error and nothing lost ------------------------------
vx "short DHCP range" 1 -act update_vswitch -bridge br1 -addr 10.0.5.1 -mask 255.255.255.0 -dhcprange 10.0.5.2 &&
  expect_log "short DHCP range log" <<< "[vexil_cli] update_vswitch $FAILED Invalid DHCP range 10.0.5.2!"
check "short range changed nothing" '[ "$(addrs br1)" = 10.0.4.1/16 ] && [ "$(nat)" = "ip=10.0.4.1 netmask=16 incomingif=br1 outgoingif=all isvpn=0;" ]'

# ---- failures of kwint ----------------------------------------------------
cp "$TARNLINK_STATE_DIR/dhcpd.json" "$TARNLINK_STATE_DIR/dhcpd.json.keep"
echo '{}' > "$TARNLINK_STATE_DIR/dhcpd.json"
PATH=/usr/sbin:/usr/bin:/sbin:/bin vx "kwint not found" 1 -act create_dhcpd -bridge br1 -addr 10.0.4.1 -mask 255.255.0.0 \
  -dhcprange 10.0.4.2,10.0.4.254 -dnsservers 10.0.4.1 &&
  last_line_is "kwint not found message" \
    "[vexil_cli] create_dhcpd $FAILED kwint filed! parameters: NetworkService.external_dev.add_dns_service ip=10.0.4.1 (response: exec: \"kwint\": executable file not found in \$PATH)"
cp "$TARNLINK_STATE_DIR/dhcpd.json.keep" "$TARNLINK_STATE_DIR/dhcpd.json"

# ---- delete ---------------------------------------------------------------
vx "delete vswitch" 0 -act delete_vswitch -bridge br1 && expect_log "delete vswitch log" <<EOT
$D [AUTO_Get_bridge_config_wrapper] input=$I1
$D [AUTO_Get_bridge_config_wrapper] return code=0x0
$D [Del_bridge_config] input=$I1
$D [Del_bridge_config] return code=0x0
$D [Setup_by_config] input=br1
$D [Setup_by_config] return code=0x0
[vexil] [kwint] parameters: NetworkService.firewall.nat.DelNATrule ip=10.0.4.1 netmask=16 incomingif=br1 outgoingif=all isvpn=0
$NATOK
[vexil] successfully deleted vswitch br1
EOT
check "bridge br1 gone" '[ ! -e /sys/class/net/br1 ] && [ -z "$(nat)" ]'

for act in delete_vswitch update_vswitch create_dhcpd; do
  vx "$act missing" 1 -act $act -bridge br1 -addr 10.0.3.1 -mask 255.255.255.0 -dhcprange 10.0.3.2,10.0.3.254 \
    -dnsservers 10.0.3.1 && expect_log "$act missing log" <<< "[vexil_cli] $act $FAILED Vswitch br1 does not exist!"
done

# ---- physical bridges -----------------------------------------------------
ip link add eth1 type veth peer name eth1p
ip addr add 192.168.50.2/24 dev eth1
ip link set eth1 up
PCONF='{"default_gateway":"","display_name":"","domain_name_server_1":"","domain_name_server_2":"","domain_name_server_type":"STATIC","ifname":"br2","ip":"192.168.50.2","ip4_type":"STATIC","ip6_type":"DISABLED","iptables_forward":"0","mtu":1500,"number_of_physical_nic":1,"physical_nic":"eth1","stp":false,"subnet_mask":"255.255.255.0","vswitch_name":"br2"}'
vx "physical bridge over eth1" 0 -act create_physical_bridge -ifname eth1 -bridge br2 -addr 1.2.3.4 -mask 255.0.0.0 &&
  expect_log "physical bridge over eth1 log" <<EOT
$D [Get_ethernet_config_wrapper] input=$(idx eth1)
$D [Get_ethernet_config_wrapper] return code=0x0
$D [New_bridge_config_wrapper] input=br2
$D [New_bridge_config_wrapper] return code=0x0
$D [Set_bridge_config_by_ifname_wrapper] input=br2, $PCONF
$D [Set_bridge_config_by_ifname_wrapper] return code=0x0
$D [Setup_by_config] input=br2
$D [Setup_by_config] return code=0x0
[vexil] [kwint] parameters: NetworkService.firewall.nat.AddNATrule ip=192.168.50.2 netmask=24 incomingif=br2 outgoingif=all isvpn=0
$NATOK
[vexil] successfully created physical bridge br2
EOT
check "br2 took eth1 over" '[ "$(addrs br2)" = 192.168.50.2/24 ] && [ "$(basename $(readlink /sys/class/net/eth1/master))" = br2 ]'

ip link add bond0 type veth peer name bond0p
ip link set bond0 up
ip link set bond0p up
ip addr add 172.16.5.9/16 dev bond0
ip route add default via 172.16.0.1 dev bond0
echo '{"bond0":{"ip4_type":"DHCP","ip":"0.0.0.0","subnet_mask":"0.0.0.0"}}' > "$TARNLINK_STATE_DIR/interfaces.json"
vx "physical bridge over DHCP bond0" 0 -act create_physical_bridge -ifname bond0 -bridge br3 &&
  check "bond0 live status used" "grep -q '\[Get_iface_status\] input=$(idx bond0)' $LOG && grep -q 'input=br3, .*\"default_gateway\":\"172.16.0.1\".*\"ip\":\"172.16.5.9\",\"ip4_type\":\"DHCP\"' $LOG"
check "br3 has bond0's live address" '[ "$(addrs br3)" = 172.16.5.9/16 ] && nat | grep -q "ip=172.16.5.9 netmask=16 incomingif=br3"'

ip link add eth2 type veth peer name eth2p
echo '{"eth2":{"ip4_type":"DHCP"}}' > "$TARNLINK_STATE_DIR/interfaces.json"
vx "DHCP interface without address" 1 -act create_physical_bridge -ifname eth2 -bridge br4 &&
  last_line_is "no IPv4 message" "[vexil_cli] create_physical_bridge $FAILED No IPv4 settings for interface eth2!"
ip link add eth3 type veth peer name eth3p
echo '{"eth3":{"ip4_type":"dhcp","ip":"10.1.1.1","subnet_mask":"255.255.255.0"}}' > "$TARNLINK_STATE_DIR/interfaces.json"
vx "lower-case dhcp keeps the stored address" 0 -act create_physical_bridge -ifname eth3 -bridge br7 &&
  check "no live status read for lower-case dhcp" "! grep -q Get_iface_status $LOG && [ \"\$(addrs br7)\" = 10.1.1.1/24 ]"
ip link add lan0 type veth peer name lan0p
vx "unsupported interface" 1 -act create_physical_bridge -ifname lan0 -bridge br4 &&
  expect_log "unsupported interface log" <<< "[vexil_cli] create_physical_bridge $FAILED Not supported interface type!"
vx "missing interface" 1 -act create_physical_bridge -ifname eth9 -bridge br4 &&
  expect_log "missing interface log" <<< "[vexil_cli] create_physical_bridge $FAILED Bridge eth9 does not exist!"
check "no bridge br4 left behind" '[ ! -e /sys/class/net/br4 ]'

# ---- the bridge against the test library --------------------------------
export LD_LIBRARY_PATH=$TESTLIBDIR
BUSY="$D [Get_dhcpserver_conf] return code=0xffffeff2"
TARNLINK_TEST_BUSY_Get_dhcpserver_conf=6 vx "dhcpd busy 6 times" 1 -act update_dhcpd -bridge br2 -addr 192.168.50.2 \
  -mask 255.255.255.0 -dhcprange 192.168.50.10,192.168.50.20 -dnsservers 8.8.8.8 &&
  expect_log "six calls, then a cleared buffer" <<EOT
$BUSY
$BUSY
$BUSY
$BUSY
$BUSY
$BUSY
[vexil_cli] update_dhcpd $FAILED The DHCP service for br2 does not exist!
EOT
TARNLINK_TEST_BUSY_Get_dhcpserver_conf=2 vx "dhcpd busy twice" 0 -act create_dhcpd -bridge br2 -addr 192.168.50.2 \
  -mask 255.255.255.0 -dhcprange 192.168.50.10,192.168.50.20 -dnsservers 8.8.8.8 &&
  check "three calls, then the text" "[ \"\$(grep -c 'Get_dhcpserver_conf\] return code' $LOG)\" = 3 ] && grep -q 'Get_dhcpserver_conf\] return code=0x0' $LOG && grep -q 'successfully created DHCP service for br2' $LOG"
TARNLINK_TEST_STATUS_Add_dhcpserver=-4110 vx "library status -4110" 1 -act create_dhcpd -bridge br3 -addr 172.16.5.9 \
  -mask 255.255.0.0 -dhcprange 172.16.5.10,172.16.5.20 -dnsservers 8.8.8.8 &&
  last_line_is "status shown as -0x100e" "[vexil_cli] create_dhcpd $FAILED $W.CreateDHCPServer failed: [-0x100e]"
TARNLINK_TEST_STATUS_Setup_by_config=-1 vx "Setup_by_config -1" 1 -act create_vswitch -bridge br5 -addr 10.0.6.1 \
  -mask 255.255.255.0 -dhcprange 10.0.6.2,10.0.6.254 &&
  check "-1 logged as 0xffffffff" "grep -Eq '^$TS \[vexil-cdriver\] \[Setup_by_config\] return code=0xffffffff\$' $LOG" &&
  last_line_is "-1 returned as -1" "[vexil_cli] create_vswitch $FAILED $W.SetBridgeUp failed: [-0x1]"
TARNLINK_TEST_STATUS_New_bridge_config_wrapper=3 vx "empty library text" 1 -act create_vswitch -bridge br5 -addr 10.0.6.1 \
  -mask 255.255.255.0 -dhcprange 10.0.6.2,10.0.6.254 &&
  last_line_is "empty text is a failure" "[vexil_cli] create_vswitch $FAILED $W.NewBridge failed: Empty bridge config!"

export LD_LIBRARY_PATH=$NOIFACEDIR
vx "missing symbol spares other calls" 0 -act create_vswitch -bridge br6 -addr 10.0.7.1 -mask 255.255.255.0 \
  -dhcprange 10.0.7.2,10.0.7.254 && ok "missing symbol spares other calls"
echo '{"eth2":{"ip4_type":"DHCP"}}' > "$TARNLINK_STATE_DIR/interfaces.json"
ip addr add 10.9.0.5/24 dev eth2
vx "missing symbol ends the run" 1 -act create_physical_bridge -ifname eth2 -bridge br6 &&
  last_line_is "loader message logged at first use" "$D $NOIFACEDIR/libtarnlink.so: undefined symbol: Get_iface_status"
echo '{}' > "$TARNLINK_STATE_DIR/interfaces.json"

# ---- the kwint stand-in refuses malformed command lines -----------------
A=NetworkService.firewall.nat.AddNATrule
while IFS='|' read -r want line; do
  kwint $line > /dev/null 2>&1
  got=$?
  check "kwint $line -> $want" "[ $got = $want ]"
done <<EOT
2|
2|NetworkService.bogus ip=1.2.3.4
2|$A ip=1.2.3.4 netmask=24 incomingif=br1 outgoingif=all
2|$A ip=1.2.3 netmask=24 incomingif=br1 outgoingif=all isvpn=0
2|$A ip=1.2.3.4 netmask=33 incomingif=br1 outgoingif=all isvpn=0
2|$A netmask=24 ip=1.2.3.4 incomingif=br1 outgoingif=all isvpn=0
2|NetworkService.external_dev.add_dns_service ip=1.2.3.4 extra
1|NetworkService.firewall.nat.DelNATrule ip=9.9.9.9 netmask=24 incomingif=br1 outgoingif=all isvpn=0
EOT

# ---- start-up failures --------------------------------------------------
export LD_LIBRARY_PATH=$WORK/nowhere
for args in "-act delete_vswitch -bridge br2" "-h"; do
  vx "no library: $args" 1 $args &&
    expect_log "no library: $args log" <<< "[vexil-cdriver] libtarnlink.so: cannot open shared object file: No such file or directory"
done
export LD_LIBRARY_PATH=$LIBDIR
rm -rf /var/log/harbela
"$VEXIL" -h > "$WORK/out" 2> "$WORK/err"
rc=$?
check "no log directory: status 1 before the options" \
  '[ $rc = 1 ] && [ "$(cat $WORK/err)" = "open logging file /var/log/harbela/vexil.log failed!" ] && [ ! -s $WORK/out ]'

echo "$failures failure(s)"
[ "$failures" = 0 ]
