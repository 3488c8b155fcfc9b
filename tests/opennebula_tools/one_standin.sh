#!/bin/sh
# Stand-in for the tools the OpenNebula library starts that cannot run on a test machine: the
# OpenNebula command-line tools (oneimage, onedatastore, onevm, onetemplate, onehost), LVM's lvs,
# Ceph's rbd and ssh to a KVM node. The test kit (one_tools.h) links this script under each
# tool's name and puts those names at the tools' real places with an overlay inside the test's
# private mount namespace. The tool is chosen by the name it was started under.
#
# State: the directory $KR_ONE_STATE, written by the test kit:
#   calls/NNNNNN          one file per call: the tool's name, then each argument, NUL-terminated
#   refuse                lines "TOOL ARG..." (words joined by one blank): such a call fails
#   <kind>/ID.xml         the document `show ID -x` prints (kind: image, datastore, vm, host,
#                         template); ID.name holds the object's name, without a line end
#   <kind>/pool.xml       when present, printed by `list -x` instead of the pool of all documents
#   lvs                   logical volumes, one per line: VG, LV and UUID separated by tabs
#   rbd/POOL/NAME.xml     what `rbd info POOL/NAME --format xml` prints
#   ssh_down              host names, one per line, that ssh cannot reach
set -u

tool=${0##*/}
state=${KR_ONE_STATE:?KR_ONE_STATE is not set: the OpenNebula tool stand-ins need a state directory}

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

# The ID of the object that KEY names (an ID or a name), empty when there is none.
find_object() {
  dir=$1 key=$2
  if [ -f "$dir/$key.xml" ] && [ "${key#*[!0-9]}" = "$key" ]; then
    echo "$key"
    return
  fi
  for name_file in "$dir"/*.name; do
    [ -f "$name_file" ] || continue
    if printf '%s' "$key" | cmp -s - "$name_file"; then
      id=${name_file##*/}
      echo "${id%.name}"
      return
    fi
  done
}

pool_documents() {
  dir=$1
  ls "$dir" 2>/dev/null | sed -n 's/^\([0-9][0-9]*\)\.xml$/\1/p' | sort -n | while read -r id; do
    cat "$dir/$id.xml"
  done
}

one_tool() {
  kind=$1 pool_root=$2 call=$3 upper=$4
  shift 4
  dir="$state/$kind"
  action=${1:-}
  [ $# -gt 0 ] && shift
  xml=no
  key=
  for word in "$@"; do
    case $word in
      -x|--xml) xml=yes ;;
      *) [ -z "$key" ] || unsupported "$action $*"; key=$word ;;
    esac
  done
  case $action in
    show)
      [ -n "$key" ] || unsupported "$action"
      id=$(find_object "$dir" "$key")
      if [ -z "$id" ]; then
        echo "[one.$call.info] Error getting $kind [$key]." >&2
        exit 255
      fi
      if [ $xml = yes ]; then
        cat "$dir/$id.xml"
      else
        printf '%s %s INFORMATION\nID : %s\n' "$upper" "$id" "$id"
      fi
      ;;
    list)
      [ -z "$key" ] || unsupported "$action $key"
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
      [ -n "$key" ] && [ $xml = no ] || unsupported "$action"
      id=$(find_object "$dir" "$key")
      if [ -z "$id" ]; then
        echo "[one.$call.delete] Error getting $kind [$key]." >&2
        exit 255
      fi
      rm -f "$dir/$id.xml" "$dir/$id.name"
      ;;
    *) unsupported "$action" ;;
  esac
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
  [ $headings = yes ] && printf '  %s\n' "$titles"
  [ -f "$state/lvs" ] || return 0
  awk -F '\t' -v columns="$awk_fields" -v separator="$separator" '
    BEGIN { n = split(columns, wanted, " ") }
    { line = "  "; for (i = 1; i <= n; i++) line = line (i > 1 ? separator : "") $wanted[i]; print line }
  ' "$state/lvs"
}

# ---- rbd ------------------------------------------------------------------------------------

rbd_tool() {
  [ "${1:-}" = info ] || unsupported "$*"
  shift
  spec= format=plain
  while [ $# -gt 0 ]; do
    case $1 in
      --id) shift ;;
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
  if [ ! -f "$state/rbd/$pool/$name.xml" ]; then
    echo "rbd: error opening image $name: (2) No such file or directory" >&2
    exit 2
  fi
  [ "$format" = xml ] || unsupported "--format $format"
  cat "$state/rbd/$pool/$name.xml"
}

# ---- ssh ------------------------------------------------------------------------------------

# The remote side joins the words after the host with blanks and hands them to a shell, which
# parses them once more; this stand-in does the same on this machine.
ssh_tool() {
  target=${1:-}
  case $target in
    root@?*) host=${target#root@} ;;
    *) echo "ssh stand-in: expected root@HOST first, got: $target" >&2; exit 255 ;;
  esac
  shift
  if [ -f "$state/ssh_down" ] && grep -Fxq -e "$host" "$state/ssh_down"; then
    echo "ssh: connect to host $host port 22: Connection refused" >&2
    exit 255
  fi
  exec /bin/sh -c "$*"
}

record_call "$@"
if refused "$@"; then
  echo "[$tool] Error: the test refused this call" >&2
  exit 255
fi
case $tool in
  oneimage) one_tool image IMAGE_POOL image IMAGE "$@" ;;
  onedatastore) one_tool datastore DATASTORE_POOL datastore DATASTORE "$@" ;;
  onevm) one_tool vm VM_POOL vm "VIRTUAL MACHINE" "$@" ;;
  onehost) one_tool host HOST_POOL host HOST "$@" ;;
  onetemplate) one_tool template VMTEMPLATE_POOL template TEMPLATE "$@" ;;
  lvs) lvs_tool "$@" ;;
  rbd) rbd_tool "$@" ;;
  ssh) ssh_tool "$@" ;;
  *) echo "one_standin.sh: started under an unknown name: $tool" >&2; exit 2 ;;
esac
