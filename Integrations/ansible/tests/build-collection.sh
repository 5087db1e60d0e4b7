#!/usr/bin/env bash
# Builds the collection with ansible-galaxy, installs it into
# <tree>/collections, and checks that Ansible finds the connection plugin
# and the inventory plugin and shows their documented options.
#
#   build-collection.sh <collection source> <tree> <version>
set -euo pipefail
source=$1 tree=$2 version=$3

for tool in ansible-galaxy ansible-doc; do
  command -v "$tool" > /dev/null || { echo "$tool is missing: scripts/install-deps ansible" >&2; exit 1; }
done
rm -rf "$tree/dist" "$tree/collections"
mkdir -p "$tree/dist"
ansible-galaxy collection build "$source" --output-path "$tree/dist"
archive=$tree/dist/qv-guest-$version.tar.gz
[ -f "$archive" ] || { echo "no $archive" >&2; exit 1; }
ansible-galaxy collection install "$archive" -p "$tree/collections"

export ANSIBLE_COLLECTIONS_PATH=$tree/collections
listing=$(ansible-doc -t connection -l qv.guest)
grep -q '^qv\.guest\.vmcommand ' <<< "$listing" || { echo "ansible-doc does not list qv.guest.vmcommand:" >&2; echo "$listing" >&2; exit 1; }
page=$(ansible-doc -t connection qv.guest.vmcommand)
for option in target hypervisor_dir library unit timeout command_timeout pipelining; do
  grep -q "^- $option\$" <<< "$page" || { echo "ansible-doc shows no option $option:" >&2; echo "$page" >&2; exit 1; }
done
inventory=$(ansible-doc -t inventory qv.guest.targets)
for option in plugin hypervisor_dir group name_format library; do
  grep -q "^[-=] $option\$" <<< "$inventory" || { echo "ansible-doc shows no inventory option $option:" >&2; echo "$inventory" >&2; exit 1; }
done
echo "qv.guest $version built, installed and documented"
