#!/bin/sh
# Runs a test program (its path and arguments) with the C library's
# allocator mapping its large blocks on huge pages, as a user's
# GLIBC_TUNABLES=glibc.malloc.hugetlb=2 makes it do: the system gives such
# pages back to itself only whole, so that values stay in the parts of a
# block that the program gives back. Where the system has too few huge
# pages reserved the allocator falls back to ordinary pages, and the test
# is skipped (status 77) with the reason.
free=$(awk '/^HugePages_Free:/ {print $2}' /proc/meminfo 2>/dev/null)
if [ -z "$free" ] || [ "$free" -lt 16 ]; then
  echo "skipped: the system has ${free:-no} free huge pages (vm.nr_hugepages); reserve 16 or more to run this test"
  exit 77
fi
GLIBC_TUNABLES=glibc.malloc.hugetlb=2 exec "$@"
