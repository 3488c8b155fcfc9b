#!/bin/sh
# Stand-in for the tools the OpenNebula library starts that cannot run on a test machine: the
# OpenNebula command-line tools (oneimage, onedatastore, onevm, onetemplate, onehost), LVM's lvs,
# Ceph's rbd, libvirt's virsh and ssh to a KVM node. The test kit (one_tools.h) links this script
# under each tool's name and puts those names at the tools' real places with an overlay inside the
# test's private mount namespace. The tool is chosen by the name it was started under.
#
# State: the directory $KR_ONE_STATE, written by the test kit:
#   calls/NNNNNN          one file per call: the tool's name, then each argument, NUL-terminated
#   refuse                lines "TOOL ARG..." (words joined by one blank): such a call fails
#   <kind>/ID.xml         the document `show ID -x` prints (kind: image, datastore, vm, host,
#                         template); ID.name holds the object's name, without a line end
#   <kind>/pool.xml       when present, printed by `list -x` instead of the pool of all documents
#   lvs                   logical volumes, one per line: VG, LV and UUID separated by tabs
#   rbd/POOL/NAME.xml     what `rbd info POOL/NAME --format xml` prints
#   rbd/POOL/users        the Ceph users (--id, "admin" without it) allowed into POOL, one a line
#   vm/ID.lock            the level of the lock on VM ID (onevm lock and unlock keep it)
#   vm/ID.locked.xml      when present, what `show ID -x` prints while VM ID is locked
#   ssh_down              host names, one per line, that ssh (and virsh over ssh) cannot reach
#   virsh/DOMAIN          the block devices of a libvirt domain: lines "TARGET<tab>SOURCE"
#
# Like the real tools on a real cloud, the stand-ins write warnings to standard error also when
# they succeed: the OpenNebula tools a Ruby warning after their answer, ssh a note on the node's
# host key before the remote command runs, lvs and rbd notes of their own, qemu-img (a wrapper of
# the real one, found in $KR_ONE_REAL_BIN) a warning of QEMU. qemu-img's JSON from `info` comes in
# the shape of QEMU 8, which lists the image's file node as a child with a virtual size of its own.
set -u

tool=${0##*/}
if [ "$tool" = qemu-img ]; then
  state=
else
  state=${KR_ONE_STATE:?KR_ONE_STATE is not set: the OpenNebula tool stand-ins need a state directory}
fi

record_call() {
  mkdir -p "$state/calls"
  number=$(ls "$state/calls" | wc -l)
  file=$(printf '%s/calls/%06d' "$state" "$number")
  {
    printf '%s\0' "$tool"
    for word in "$@"; do printf '%s\0' "$word"; done
  } > "$file"
}

refused() {
  [ -f "$state/refuse" ] || return 1
  line="$tool $*"
  while IFS= read -r rule; do
    [ "$rule" = "$line" ] && return 0
  done < "$state/refuse"
  return 1
}

unsupported() {
  echo "$tool stand-in: unsupported arguments: $*" >&2
  exit 2
}

# ---- OpenNebula tools ---------------------------------------------------------------------

# The ID of the object that KEY names (an ID or a name), empty when there is none; "multiple"
# when two objects share that name.
find_object() {
  dir=$1 key=$2
  if [ -f "$dir/$key.xml" ] && [ "${key#*[!0-9]}" = "$key" ]; then
    echo "$key"
    return
  fi
  found=
  for name_file in "$dir"/*.name; do
    [ -f "$name_file" ] || continue
    if printf '%s' "$key" | cmp -s - "$name_file"; then
      id=${name_file##*/}
      if [ -n "$found" ]; then
        echo multiple
        return
      fi
      found=${id%.name}
    fi
  done
  echo "$found"
}

pool_documents() {
  dir=$1
  ls "$dir" 2>/dev/null | sed -n 's/^\([0-9][0-9]*\)\.xml$/\1/p' | sort -n | while read -r id; do
    cat "$dir/$id.xml"
  done
}

# The LOCK element of a locked VM, as OpenNebula prints it (LOCKED is the lock's level).
lock_element() {
  printf '  <LOCK>\n    <LOCKED>%s</LOCKED>\n    <OWNER>0</OWNER>\n' "$1"
  printf '    <TIME>1700000000</TIME>\n    <REQ_ID>-1</REQ_ID>\n  </LOCK>\n'
}

# Prints a document; a locked VM shows its LOCK before its TEMPLATE, or ID.locked.xml when the
# test put one there.
show_document() {
  file=$1 lock_file=$2
  if [ -f "$lock_file" ] && [ -f "${file%.xml}.locked.xml" ]; then
    cat "${file%.xml}.locked.xml"
  elif [ -f "$lock_file" ]; then
    KR_LOCK=$(lock_element "$(cat "$lock_file")") \
      awk '!done && /^[ \t]*<TEMPLATE>/ { print ENVIRON["KR_LOCK"]; done = 1 } { print }' "$file"
  else
    cat "$file"
  fi
}

# The ID of the object KEY names; fails like the tool when there is none, and, like the CLI,
# refuses a name that several objects share.
existing_object() {
  id=$(find_object "$dir" "$key")
  if [ "$id" = multiple ]; then
    echo "There are multiple ${pool_root%_POOL}s with name $key." >&2
    exit 255
  fi
  if [ -z "$id" ]; then
    echo "[one.$call.$1] Error getting $kind [$key]." >&2
    exit 255
  fi
  echo "$id"
}

# What the Ruby of an OpenNebula front-end writes to standard error on every call.
ruby_warning() {
  echo "/usr/lib/one/ruby/opennebula/xml_utils.rb:29: warning: already initialized constant OpenNebula::NOKOGIRI" >&2
}

one_tool() {
  kind=$1 pool_root=$2 call=$3 upper=$4
  shift 4
  dir="$state/$kind"
  action=${1:-}
  [ $# -gt 0 ] && shift
  xml=no
  key=
  options=
  for word in "$@"; do
    case $word in
      -x|--xml) xml=yes ;;
      --*) options="$options $word" ;;
      *) [ -z "$key" ] || unsupported "$action $*"; key=$word ;;
    esac
  done
  case $action in
    show)
      [ -n "$key" ] && [ -z "$options" ] || unsupported "$action $*"
      id=$(existing_object info) || exit 255
      if [ $xml = yes ]; then
        show_document "$dir/$id.xml" "$dir/$id.lock"
      else
        printf '%s %s INFORMATION\nID : %s\n' "$upper" "$id" "$id"
      fi
      ;;
    list)
      [ -z "$key" ] && [ -z "$options" ] || unsupported "$action $*"
      if [ $xml = no ]; then
        printf '  ID NAME\n'
      elif [ -f "$dir/pool.xml" ]; then
        cat "$dir/pool.xml"
      else
        printf '<%s>' "$pool_root"
        pool_documents "$dir"
        printf '</%s>\n' "$pool_root"
      fi
      ;;
    delete)
      [ -n "$key" ] && [ $xml = no ] || unsupported "$action $*"
      case $kind:$options in
        *:|template:" --recursive") ;;
        *) unsupported "$action $*" ;;
      esac
      id=$(existing_object delete) || exit 255
      rm -f "$dir/$id.xml" "$dir/$id.name" "$dir/$id.lock"
      ;;
    *) vm_action "$action" "$options" "$@" ;;
  esac
}

# Actions on a VM: lock levels as OpenNebula numbers them (use 1, manage 2, admin 3, all 4).
vm_action() {
  action=$1 options=$2
  shift 2
  [ "$kind" = vm ] && [ -n "$key" ] && [ $xml = no ] || unsupported "$action $*"
  id=$(existing_object "$action") || exit 255
  case $action:$options in
    lock:|lock:" --use") level=1 ;;
    lock:" --manage") level=2 ;;
    lock:" --admin") level=3 ;;
    lock:" --all") level=4 ;;
    unlock:) rm -f "$dir/$id.lock"; return ;;
    poweroff:" --hard")
      if grep -q '<STATE>8</STATE>' "$dir/$id.xml"; then
        echo "[one.vm.action] This action is not available for state POWEROFF" >&2
        exit 255
      fi
      return
      ;;
    terminate:)
      rm -f "$dir/$id.xml" "$dir/$id.name" "$dir/$id.lock"
      return
      ;;
    *) unsupported "$action $*" ;;
  esac
  # Like OpenNebula, a lock takes over one that is there already.
  echo "$level" > "$dir/$id.lock"
}

# ---- lvs ------------------------------------------------------------------------------------

lvs_tool() {
  headings=yes separator=' ' fields='lv_name,vg_name' titles=
  while [ $# -gt 0 ]; do
    case $1 in
      --noheadings) headings=no ;;
      --separator) separator=${2?}; shift ;;
      -o|--options) fields=${2?}; shift ;;
      *) echo "  Unrecognised option: $1" >&2; exit 3 ;;
    esac
    shift
  done
  awk_fields=
  for field in $(echo "$fields" | tr ',' ' '); do
    case $field in
      vg_name) column=1 title=VG ;;
      lv_name) column=2 title=LV ;;
      lv_uuid) column=3 title='LV UUID' ;;
      *) echo "  Unrecognised field: $field" >&2; exit 3 ;;
    esac
    awk_fields="$awk_fields $column"
    titles="${titles:+$titles$separator}$title"
  done
  echo "  WARNING: Not using lvmetad because config setting use_lvmetad=0." >&2
  [ $headings = yes ] && printf '  %s\n' "$titles"
  [ -f "$state/lvs" ] || return 0
  awk -F '\t' -v columns="$awk_fields" -v separator="$separator" '
    BEGIN { n = split(columns, wanted, " ") }
    { line = "  "; for (i = 1; i <= n; i++) line = line (i > 1 ? separator : "") $wanted[i]; print line }
  ' "$state/lvs"
}

# ---- rbd ------------------------------------------------------------------------------------

# rbd info [--id USER] [--format xml] [POOL/]NAME: the user must be one the pool lets in (rbd
# connects as client.admin without --id), and the image is looked for in the pool named, "rbd"
# when none is.
rbd_tool() {
  [ "${1:-}" = info ] || unsupported "$*"
  shift
  spec= format=plain user=admin
  while [ $# -gt 0 ]; do
    case $1 in
      --id) user=${2?}; shift ;;
      --format) format=${2?}; shift ;;
      -*) unsupported "$1" ;;
      *) spec=$1 ;;
    esac
    shift
  done
  case $spec in
    */*) pool=${spec%%/*} name=${spec#*/} ;;
    *) pool=rbd name=$spec ;;
  esac
  if ! { [ -f "$state/rbd/$pool/users" ] && grep -Fxq -e "$user" "$state/rbd/$pool/users"; }; then
    echo "2023-10-02T09:14:07.123+0000 7f3a2c0e6700 -1 auth: unable to find a keyring on" \
      "/etc/ceph/ceph.client.$user.keyring: (2) No such file or directory" >&2
    echo "rbd: couldn't connect to the cluster!" >&2
    exit 1
  fi
  if [ ! -f "$state/rbd/$pool/$name.xml" ]; then
    echo "rbd: error opening image $name: (2) No such file or directory" >&2
    exit 2
  fi
  [ "$format" = xml ] || unsupported "--format $format"
  echo "warning: line 14: 'osd_pool_default_size' in section 'global' redefined" >&2
  cat "$state/rbd/$pool/$name.xml"
}

# ---- ssh ------------------------------------------------------------------------------------

# The remote side joins the words after the host with blanks and hands them to a shell, which
# parses them once more; this stand-in does the same on this machine. Like the library's ssh
# calls must, it insists on batch mode (no password prompt) and a connect timeout.
ssh_tool() {
  batch=no timeout=no
  while [ "${1:-}" = -o ]; do
    case ${2:-} in
      BatchMode=yes) batch=yes ;;
      ConnectTimeout=[1-9]*) timeout=yes ;;
      *) echo "ssh stand-in: unexpected option: -o ${2:-}" >&2; exit 255 ;;
    esac
    shift 2
  done
  if [ $batch = no ] || [ $timeout = no ]; then
    echo "ssh stand-in: without -o BatchMode=yes and -o ConnectTimeout ssh could wait for ever" >&2
    exit 255
  fi
  target=${1:-}
  case $target in
    root@?*) host=${target#root@} ;;
    *) echo "ssh stand-in: expected root@HOST first, got: $target" >&2; exit 255 ;;
  esac
  shift
  if host_down "$host"; then
    echo "ssh: connect to host $host port 22: Connection refused" >&2
    exit 255
  fi
  host_key_warning "$host"
  exec /bin/sh -c "$*"
}

# What ssh writes to standard error on connecting to a node whose address moved to another key.
host_key_warning() {
  {
    echo "Warning: the ECDSA host key for '$1' differs from the key for the IP address '10.0.0.2'"
    echo "Offending key for IP in /root/.ssh/known_hosts:7"
    echo "Matching host key in /root/.ssh/known_hosts:3"
  } >&2
}

host_down() {
  [ -f "$state/ssh_down" ] && grep -Fxq -e "$1" "$state/ssh_down"
}

# ---- virsh ----------------------------------------------------------------------------------

# virsh [-q] [-c qemu+ssh://root@HOST/system?no_tty=1] [-q] domblklist DOMAIN: the block devices
# of a domain from virsh/DOMAIN (lines "TARGET<tab>SOURCE"). Asked without LANG=C it refuses,
# since its headers would come in the local language.
virsh_tool() {
  if [ "${LANG:-}" != C ]; then
    echo "virsh stand-in: run me with LANG=C" >&2
    exit 2
  fi
  quiet=no uri=
  while [ $# -gt 0 ]; do
    case $1 in
      -q) quiet=yes ;;
      -c) uri=${2?}; shift ;;
      *) break ;;
    esac
    shift
  done
  [ "${1:-}" = domblklist ] && [ $# -eq 2 ] || unsupported "$*"
  domain=$2
  if [ -n "$uri" ]; then
    case $uri in
      'qemu+ssh://root@'*'/system?no_tty=1') host=${uri#qemu+ssh://root@}; host=${host%/system?no_tty=1} ;;
      *) echo "error: failed to connect to the hypervisor: unexpected URI $uri" >&2; exit 1 ;;
    esac
    if host_down "$host"; then
      echo "error: failed to connect to the hypervisor" >&2
      exit 1
    fi
    host_key_warning "$host"
  fi
  if [ ! -f "$state/virsh/$domain" ]; then
    echo "error: failed to get domain '$domain'" >&2
    exit 1
  fi
  if [ $quiet = no ]; then
    printf ' %-8s %s\n' Target Source
    printf -- '------------------------------------------------\n'
  fi
  while IFS="$(printf '\t')" read -r target source; do
    printf ' %-8s %s\n' "$target" "$source"
  done < "$state/virsh/$domain"
  [ $quiet = yes ] || printf '\n'
}

# ---- qemu-img ---------------------------------------------------------------------------------

qemu_warning() {
  echo "qemu-img: warning: (stand-in) a note of QEMU on standard error after a successful run" >&2
}

# The real qemu-img with a warning on standard error; `info --output=json` of one image answers in
# the shape of QEMU 8: the file node below the image as a child with its own virtual size (the
# file's size), ahead of the image's own keys.
qemu_img_tool() {
  real=${KR_ONE_REAL_BIN:?KR_ONE_REAL_BIN is not set: the qemu-img stand-in wraps the real one}/qemu-img
  json=no chain=no
  for word in "$@"; do
    case $word in
      --output=json) json=yes ;;
      --backing-chain) chain=yes ;;
    esac
  done
  if [ "${1:-}" != info ] || [ $json = no ] || [ $chain = yes ]; then
    "$real" "$@" || exit $?
    qemu_warning
    return 0
  fi
  for file in "$@"; do :; done
  answer=$("$real" "$@") || exit $?
  qemu_warning
  size=$(stat -L -c %s -- "$file")
  printf '%s\n' "$answer" | awk -v size="$size" '
    NR == 1 { next }
    /^    "filename": / { filename = $0 }
    { rest[++n] = $0 }
    END {
      print "{"
      print "    \"children\": ["
      print "        {"
      print "            \"name\": \"file\","
      print "            \"info\": {"
      print "                \"children\": ["
      print "                ],"
      print "                \"virtual-size\": " size ","
      print "            " filename
      print "                \"format\": \"file\","
      print "                \"actual-size\": " size ","
      print "                \"dirty-flag\": false"
      print "            }"
      print "        }"
      print "    ],"
      for (i = 1; i <= n; i++) print rest[i]
    }'
}

# qemu-img reads real images; its calls are neither recorded nor refused.
if [ "$tool" = qemu-img ]; then
  qemu_img_tool "$@"
  exit $?
fi
record_call "$@"
if refused "$@"; then
  echo "[$tool] Error: the test refused this call" >&2
  exit 255
fi
# An OpenNebula tool in a subshell of its own, so that its warning follows a successful answer.
one() {
  ( one_tool "$@" ) || exit $?
  ruby_warning
}

case $tool in
  oneimage) one image IMAGE_POOL image IMAGE "$@" ;;
  onedatastore) one datastore DATASTORE_POOL datastore DATASTORE "$@" ;;
  onevm) one vm VM_POOL vm "VIRTUAL MACHINE" "$@" ;;
  onehost) one host HOST_POOL host HOST "$@" ;;
  onetemplate) one template VMTEMPLATE_POOL template TEMPLATE "$@" ;;
  lvs) lvs_tool "$@" ;;
  rbd) rbd_tool "$@" ;;
  ssh) ssh_tool "$@" ;;
  virsh) virsh_tool "$@" ;;
  *) echo "one_standin.sh: started under an unknown name: $tool" >&2; exit 2 ;;
esac
