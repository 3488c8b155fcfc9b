#!/bin/sh
# Stand-in for the tools of OS snapshots that cannot run on a test machine without device-mapper
# and without loadable kernel modules: LVM's lvcreate and lvremove, lsmod, dattobd's dbdctl and
# the read of /proc/datto-info (a `cat` that serves that one file). It also stands in for lsblk
# where the machine's lsblk cannot say what a real host's would: without a udev database it prints
# no file-system type, and it knows nothing of LVM names. The test kit (snapshot_tools.h) puts
# this script at the tools' places inside the test program's private mount namespace only; the
# tool is chosen by the name it was started under.
#
# Snapshots are real: the stand-ins copy the origin device into a sparse image, attach it to a
# loop device and make the snapshot's device node (/dev/mapper/..., /dev/dattoN, on the kit's
# private layer over /dev) point at that loop device, so the snapshot mounts as a real file system.
#
# State: the directory $KR_SNAP_STATE, written by the test kit:
#   real/lsblk, real/cat  the machine's own tools
#   calls/NNNNNN          one file per call: the tool's name, then each argument, NUL-terminated
#   fail/TOOL[.SUB]       when present the call fails with status 5 and the file's text as message
#                         (SUB: dbdctl's subcommand; fail/datto-info makes the read fail)
#   lvm/unreadable        lvcreate succeeds but its snapshot device cannot be opened
#   lvm/volumes           the snapshot volumes: lines PATH<TAB>LOOP<TAB>IMAGE
#   datto/loaded          present: the dattobd module is loaded
#   datto/devices         the dattobd snapshots: lines MINOR<TAB>DEVICE<TAB>COW<TAB>LOOP<TAB>IMAGE
#   datto/info.raw        when present, served as /proc/datto-info instead of the generated text
#   lsblk/override        lines DEVICE<TAB>MEMBER<TAB>JSON: the member's value for that device
#   lsblk/canned.OPTIONS  when present, printed instead of lsblk's output for OPTIONS (-bJ, -bfJ);
#                         lsblk/status.OPTIONS holds the exit status then
set -u

tool=${0##*/}
state=${KR_SNAP_STATE:?KR_SNAP_STATE is not set: the OS snapshot stand-ins need a state directory}
tab=$(printf '\t')

record_call() {
  mkdir -p "$state/calls"
  number=$(ls "$state/calls" | wc -l)
  file=$(printf '%s/calls/%06d' "$state" "$number")
  {
    printf '%s\0' "$tool"
    for word in "$@"; do printf '%s\0' "$word"; done
  } > "$file"
}

fail_if_asked() {
  if [ -f "$state/fail/$1" ]; then
    "$state/real/cat" "$state/fail/$1" >&2
    exit 5
  fi
}

# Copies the device $1 into a new sparse image and attaches it; prints "LOOP<TAB>IMAGE".
copy_to_loop() {
  mkdir -p "$state/images"
  image=$(mktemp "$state/images/snapshot-XXXXXX")
  sync
  dd if="$1" of="$image" bs=1M conv=sparse status=none || { rm -f "$image"; return 1; }
  loop=$(losetup -f --show "$image") || { rm -f "$image"; return 1; }
  printf '%s\t%s\n' "$loop" "$image"
}

# Makes the block-device node $1 for the loop device $2.
make_node() {
  node_major=$(printf '%d' "0x$(stat -c %t "$2")")
  node_minor=$(printf '%d' "0x$(stat -c %T "$2")")
  mkdir -p "$(dirname "$1")"
  mknod "$1" b "$node_major" "$node_minor"
}

# True when the device node $1 is the source of a mount.
is_mounted() {
  while IFS=' ' read -r source rest; do
    [ "$source" = "$1" ] && return 0
  done < /proc/mounts
  return 1
}

detach() {
  losetup -d "$1"
  rm -f "$2"
}

# Writes the lines of FILE but those whose first field is KEY back to FILE.
drop_line() {
  file=$1 key=$2
  [ -f "$file" ] || return 0
  kept=$(mktemp "$state/kept-XXXXXX")
  while IFS= read -r line; do
    [ "${line%%"$tab"*}" = "$key" ] || printf '%s\n' "$line"
  done < "$file" > "$kept"
  mv "$kept" "$file"
}

# ---- LVM ------------------------------------------------------------------------------------

lvcreate() {
  fail_if_asked lvcreate
  size='' name='' origin=''
  while [ $# -gt 0 ]; do
    case $1 in
      --size=*) size=${1#--size=} ;;
      --snapshot) ;;
      --name) shift; name=$1 ;;
      -*) echo "lvcreate stand-in: unsupported option $1" >&2; exit 3 ;;
      *) origin=$1 ;;
    esac
    shift
  done
  case $size in *[0-9]B) ;; *) echo "lvcreate stand-in: size without unit B: $size" >&2; exit 3 ;; esac
  if [ ! -b "$origin" ]; then
    echo "  Volume group for $origin not found" >&2
    exit 5
  fi
  if [ -e "$name" ]; then
    echo "  Logical Volume \"$name\" already exists in volume group" >&2
    exit 5
  fi
  attached=$(copy_to_loop "$origin") || exit 5
  loop=${attached%%"$tab"*}
  if [ ! -f "$state/lvm/unreadable" ]; then make_node "$name" "$loop" || exit 5; fi
  mkdir -p "$state/lvm"
  printf '%s\t%s\n' "$name" "$attached" >> "$state/lvm/volumes"
  echo "  Logical volume \"${name##*/}\" created."
}

lvremove() {
  fail_if_asked lvremove
  [ "${1:-}" = -y ] && shift
  path=${1:-}
  entry=''
  [ -f "$state/lvm/volumes" ] && while IFS= read -r line; do
    [ "${line%%"$tab"*}" = "$path" ] && entry=$line
  done < "$state/lvm/volumes"
  if [ -z "$entry" ]; then
    echo "  Failed to find logical volume \"$path\"" >&2
    exit 5
  fi
  if is_mounted "$path"; then
    echo "  Logical volume $path contains a filesystem in use." >&2
    exit 5
  fi
  rest=${entry#*"$tab"}
  detach "${rest%%"$tab"*}" "${rest#*"$tab"}"
  rm -f "$path"
  drop_line "$state/lvm/volumes" "$path"
  echo "  Logical volume \"${path##*/}\" successfully removed."
}

# ---- dattobd --------------------------------------------------------------------------------

lsmod() {
  fail_if_asked lsmod
  echo "Module                  Size  Used by"
  [ -f "$state/datto/loaded" ] && echo "dattobd               167936  0"
  echo "loop                   40960  0"
}

datto_info() {
  printf '{\n\t"version": "0.11.0",\n\t"devices": [\n'
  separator=''
  [ -f "$state/datto/devices" ] && while IFS="$tab" read -r minor device cow loop image; do
    printf '%s\t\t{\n\t\t\t"minor": %s,\n\t\t\t"cow_file": "%s",\n\t\t\t"block_device": "%s",\n' \
      "$separator" "$minor" "$cow" "$device"
    printf '\t\t\t"max_cache": 314572800,\n\t\t\t"fallocate": 1048576,\n\t\t\t"seq_id": 1,\n'
    printf '\t\t\t"uuid": "4d8b6a4e2f5c4f0f9d3c5b7a1e2f3a4b",\n\t\t\t"version": 1,\n'
    printf '\t\t\t"nr_changed_blocks": 0,\n\t\t\t"state": 3\n\t\t}'
    separator=',
'
  done < "$state/datto/devices"
  printf '\n\t]\n}\n'
}

datto_minor_entry() {
  [ -f "$state/datto/devices" ] || return 0
  while IFS= read -r line; do
    [ "${line%%"$tab"*}" = "$1" ] && printf '%s\n' "$line"
  done < "$state/datto/devices"
}

dbdctl() {
  command=${1:-}
  [ $# -gt 0 ] && shift
  fail_if_asked "dbdctl.$command"
  if [ ! -f "$state/datto/loaded" ]; then
    echo "dbdctl: error communicating with kernel module: No such file or directory" >&2
    exit 5
  fi
  case $command in
    setup-snapshot) datto_setup "$@" ;;
    destroy) datto_destroy "$@" ;;
    *) echo "dbdctl stand-in: unsupported command $command" >&2; exit 3 ;;
  esac
}

datto_setup() {
  [ "${1:-}" = -f ] || { echo "dbdctl stand-in: setup-snapshot without -f" >&2; exit 3; }
  [ $# -eq 5 ] || { echo "dbdctl stand-in: setup-snapshot takes -f SIZE DEVICE COW MINOR" >&2; exit 3; }
  size=$2 device=$3 cow=$4 minor=$5
  case $size in '' | *[!0-9]*) echo "dbdctl: invalid size $size" >&2; exit 5 ;; esac
  if [ -n "$(datto_minor_entry "$minor")" ]; then
    echo "dbdctl: error setting up snapshot: Device or resource busy" >&2
    exit 5
  fi
  if [ ! -b "$device" ]; then
    echo "dbdctl: error setting up snapshot: No such device or address" >&2
    exit 5
  fi
  # The copy-on-write file lives in the snapshotted file system. Without a size (0) the kernel
  # module chooses one: a share of the device, 10 % unless the module was loaded with another.
  cow_size=${size}M
  if [ "$size" -eq 0 ]; then
    [ -b "$device" ] && cow_size=$(( $(blockdev --getsize64 "$device") / 10 ))
  fi
  if ! truncate -s "$cow_size" "$cow" 2>/dev/null; then
    echo "dbdctl: error setting up snapshot: No such file or directory" >&2
    exit 5
  fi
  attached=$(copy_to_loop "$device") || { rm -f "$cow"; exit 5; }
  make_node "/dev/datto$minor" "${attached%%"$tab"*}" || exit 5
  mkdir -p "$state/datto"
  printf '%s\t%s\t%s\t%s\n' "$minor" "$device" "$cow" "$attached" >> "$state/datto/devices"
}

datto_destroy() {
  minor=${1:-}
  entry=$(datto_minor_entry "$minor")
  if [ -z "$entry" ]; then
    echo "dbdctl: error destroying snapshot: No such device or address" >&2
    exit 5
  fi
  if is_mounted "/dev/datto$minor"; then
    echo "dbdctl: error destroying snapshot: Device or resource busy" >&2
    exit 5
  fi
  rest=${entry#*"$tab"}
  rest=${rest#*"$tab"}
  cow=${rest%%"$tab"*}
  rest=${rest#*"$tab"}
  detach "${rest%%"$tab"*}" "${rest#*"$tab"}"
  rm -f "/dev/datto$minor" "$cow"
  drop_line "$state/datto/devices" "$minor"
}

cat_standin() {
  if [ $# -eq 1 ] && [ "$1" = /proc/datto-info ]; then
    record_call "$@"
    fail_if_asked datto-info
    if [ -f "$state/datto/info.raw" ]; then
      exec "$state/real/cat" "$state/datto/info.raw"
    fi
    if [ ! -f "$state/datto/loaded" ]; then
      echo "cat: /proc/datto-info: No such file or directory" >&2
      exit 1
    fi
    datto_info
    exit 0
  fi
  exec "$state/real/cat" "$@"
}

# ---- lsblk ----------------------------------------------------------------------------------

# Replaces the value of MEMBER ($2) in the pretty-printed JSON of $1 with $3.
set_member() {
  printf '%s\n' "$1" | sed "s|^\\( *\"$2\": \\)[^,]*\\(,\\{0,1\\}\\)\$|\\1$3\\2|"
}

lsblk_standin() {
  record_call "$@"
  options=${1:-}
  device=''
  for word in "$@"; do device=$word; done
  if [ -f "$state/lsblk/canned.$options" ]; then
    "$state/real/cat" "$state/lsblk/canned.$options"
    status=0
    [ -f "$state/lsblk/status.$options" ] && status=$("$state/real/cat" "$state/lsblk/status.$options")
    exit "$status"
  fi
  output=$("$state/real/lsblk" "$@") || { status=$?; printf '%s\n' "$output"; exit $status; }
  case $options in
    *f*)
      # What a host with udev prints: the type that probing the device finds.
      fstype=$(blkid -p -o value -s TYPE "$device" 2>/dev/null) &&
        output=$(set_member "$output" fstype "\"$fstype\"")
      ;;
  esac
  if [ -f "$state/lsblk/override" ]; then
    while IFS="$tab" read -r for_device member value; do
      [ "$for_device" = "$device" ] && output=$(set_member "$output" "$member" "$value")
    done < "$state/lsblk/override"
  fi
  printf '%s\n' "$output"
}

case $tool in
  lvcreate | lvremove | lsmod | dbdctl)
    record_call "$@"
    "$tool" "$@"
    ;;
  cat) cat_standin "$@" ;;
  lsblk) lsblk_standin "$@" ;;
  *)
    echo "snapshot stand-in: unknown tool $tool" >&2
    exit 3
    ;;
esac
