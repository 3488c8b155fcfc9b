#!/usr/bin/env bash
# What the README shows a new user, tried against the built programs (the sandbox copies them to
# /opt/korvane/bin) and the engine of DOCKER_HOST:
# - every sample of the meta file's `"encryption"` is found, byte for byte, in the meta file of
#   a backup with the cipher it names;
# - the line that writes a task secret file makes it readable by its owner only;
# - scripts/demo.sh ends 0, prints every command line it uses before it runs it (those that make
#   its image, its directories and its task secret, and its checks of the engine and the image
#   too) and removes the image it made.
# Usage: readme_test.sh SOURCE_DIR
set -uo pipefail

source_dir=${1:?usage: readme_test.sh SOURCE_DIR}
. "$source_dir/tests/sandbox/script_test_kit.sh" readme-test
need_docker_host
readonly krfd=/opt/korvane/bin/krfd

# --- The meta file's samples -------------------------------------------------------------------

mkdir -p "$scratch/data"
echo "some data" >"$scratch/data/file"
(umask 077 && openssl rand -hex 32 >"$scratch/key")
# Each "encryption" of the README, as "sample<TAB>TEXT" when it stands in an inline code span that
# opens and closes on its line, or "loose<TAB>LINE-NUMBER: LINE" (a fenced block, a span broken over
# two lines, prose): every one is a sample that must be checked, so none may be loose.
mentions=$(awk '{
  n = split($0, part, "`")
  for (i = 1; i <= n; i++) {
    if (!index(part[i], "\"encryption\"")) continue
    if (i % 2 == 0 && i < n) print "sample\t" part[i]; else print "loose\t" NR ": " $0
  }
}' "$source_dir/README.md")
grep -q '^sample' <<<"$mentions" || failure "the README shows no sample of the meta file's \"encryption\""
while IFS= read -r loose; do
  failure "the README shows \"encryption\" outside a one-line code span, where no check reads it: $loose"
done < <(sed -n 's/^loose\t//p' <<<"$mentions")
while IFS= read -r sample; do
  # The cipher is read leniently: a sample written otherwise than a meta file writes it is still
  # backed up with its cipher, and then not found.
  cipher=$(sed -n 's/.*"encryption"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$sample")
  if [ -z "$cipher" ]; then
    failure "the README's sample $sample names no cipher, as a meta file's \"encryption\" does"
    continue
  fi
  meta="$scratch/$cipher.meta"
  if [ ! -f "$meta" ] && ! "$krfd" -c "$scratch/data" -n "$scratch/$cipher.krfd" -m "$meta" -C "$cipher" \
    -k "$scratch/key" >"$scratch/pack.out" 2>&1; then
    failure "krfd could not back up with the cipher of the README's sample $sample: $(cat "$scratch/pack.out")"
  elif ! grep -qF -- "$sample" "$meta"; then
    failure "the README's sample $sample is not in the meta file: $(cat "$meta")"
  fi
done < <(sed -n 's/^sample\t//p' <<<"$mentions" | sort -u)

# --- The task secret file ----------------------------------------------------------------------

# The README's line that writes a task secret file, run against a file of this test under the
# usual umask, gives a file only its owner can read.
secret_lines=$(grep -E '^    .*> /opt/korvane/var/tasks/task_secret_' "$source_dir/README.md")
if [ -z "$secret_lines" ]; then
  failure "the README shows no line that writes a task secret file"
fi
while IFS= read -r line; do
  [ -n "$line" ] || continue
  line=${line#"${line%%[! ]*}"}
  secret=$scratch/$(grep -o 'task_secret_[^ )]*' <<<"$line")
  rm -f "$secret"
  (umask 022 && bash -euo pipefail -c "${line//\/opt\/korvane\/var\/tasks\//$scratch/}")
  mode=$(stat -c %a "$secret" 2>/dev/null)
  [ "$mode" = 600 ] || failure "the README's line '$line' writes a task secret file of mode ${mode:-(none)}, not 600"
done <<<"$secret_lines"

# --- The demonstration -------------------------------------------------------------------------

demo_out="$scratch/demo.out"
if ! bash "$source_dir/scripts/demo.sh" >"$demo_out" 2>&1; then
  failure "scripts/demo.sh failed: $(cat "$demo_out")"
fi
# The lines that make the image, each shown before the image is made.
made_line=$(grep -n '^Made ' "$demo_out" | head -n 1 | cut -d: -f1)
for shown in '$ mkdir -p "$root/demo"' \
  '>   for file in "$tool" $(ldd "$tool" | grep -o '"'"'/[^ ]*'"'"'); do cp --parents -L "$file" "$root"; done' \
  '$ tar -C "$root" -c . | /usr/bin/docker import '; do
  line=$(grep -nF -- "$shown" "$demo_out" | head -n 1 | cut -d: -f1)
  if [ -z "$line" ]; then
    failure "the demo does not print the command line that begins: $shown"
  elif [ -z "$made_line" ] || [ "$line" -gt "$made_line" ]; then
    failure "the demo prints the command line $shown after it made the image"
  fi
done
# The lines that ask the engine, make its directories, write and remove the task secret and check
# the image, each as the start of a line of its own.
for shown in '$ /usr/bin/docker version' \
  '$ work=$(mktemp -d /tmp/kr-demo-' \
  '$ mkdir -p /tmp/kr-demo-' \
  '$ /usr/bin/docker image inspect korvane-demo' \
  '$ image_id=$(/usr/bin/docker image inspect --format '"'"'{{.Id}}'"'"' korvane-demo' \
  '$ (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d '"'"' \n'"'"' > /opt/korvane/var/tasks/task_secret_' \
  '$ /usr/bin/docker image inspect sha256:' \
  '$ restored_id=$(/usr/bin/docker image inspect --format '"'"'{{.Id}}'"'"' korvane-demo' \
  '$ /usr/bin/docker rmi -f sha256:' \
  '$ rm -f /opt/korvane/var/tasks/task_secret_korvane-demo-'; do
  cut -c "1-${#shown}" "$demo_out" | grep -xF -- "$shown" >/dev/null ||
    failure "the demo does not print the command line that begins: $shown"
done
image_id=$(sed -n 's/^Made .* (\(sha256:[0-9a-f]*\))$/\1/p' "$demo_out")
if [ -z "$image_id" ]; then
  failure "the demo does not name the image it made"
elif /usr/bin/docker image inspect "$image_id" >/dev/null 2>&1; then
  failure "the demo left its image $image_id"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- demo output:" >&2
  cat "$demo_out" >&2
fi
end_of_checks
