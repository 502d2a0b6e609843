# The number of parallel jobs of a build or a test run, sourced by the
# scripts: no more than the cores, and no more than the memory available
# now holds at the memory one job needs. The memory available is that of
# the system (MemAvailable) or, when the scripts run in a control group
# with a memory limit, what is left below the limit, whichever is less.
#
#   jobs=$(parallel_jobs 1600)   # each job needs up to 1600 MB

# The least of $1 kilobytes and what is left below the limit of every
# control group from $3 up to the root (under the mount $2), read from the
# files $4 (limit) and $5 (usage). The usage of a group counts the page
# cache of the files its processes read and wrote (a build leaves
# gigabytes of it), which the kernel gives back on demand: the inactive
# part of it ($6 of memory.stat) is taken as free.
group_left_kb() {
  local kb=$1 root=$2 dir=$3 max_file=$4 used_file=$5 cache_key=$6 limit used cache left
  while [ -n "$root" ]; do
    if [ -r "$root$dir/$max_file" ]; then
      limit=$(cat "$root$dir/$max_file")
      if [ "$limit" != max ] && [ "${#limit}" -lt 19 ]; then
        used=$(cat "$root$dir/$used_file" 2>/dev/null || echo 0)
        cache=$(awk -v k="$cache_key" '$1 == k {print $2}' "$root$dir/memory.stat" 2>/dev/null)
        [ -n "$cache" ] && [ "$cache" -le "$used" ] || cache=0
        left=$(( (limit - used + cache) / 1024 ))
        [ "$left" -ge "$kb" ] || kb=$left
      fi
    fi
    [ -n "$dir" ] && [ "$dir" != / ] || break
    dir=${dir%/*}
  done
  echo "$kb"
}

# Kilobytes of memory available now.
available_kb() {
  local kb dir
  kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  [ -n "$kb" ] || kb=$(awk '/^MemFree:/ {print $2}' /proc/meminfo 2>/dev/null)
  [ -n "$kb" ] || kb=0
  # A memory limit of the control group of this process or of a group
  # above it: version 2 (memory.max, memory.current) and version 1
  # (memory.limit_in_bytes, memory.usage_in_bytes; no limit reads as a
  # number near 2^63).
  dir=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup 2>/dev/null)
  kb=$(group_left_kb "$kb" /sys/fs/cgroup "$dir" memory.max memory.current inactive_file)
  dir=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup 2>/dev/null)
  kb=$(group_left_kb "$kb" /sys/fs/cgroup/memory "$dir" memory.limit_in_bytes memory.usage_in_bytes total_inactive_file)
  [ "$kb" -gt 0 ] || kb=0
  echo "$kb"
}

# The cores this process may run on. nproc counts OMP_NUM_THREADS and
# OMP_THREAD_LIMIT as a limit on them: the tests' own thread setting must
# not shrink the count of the next build or test run.
cores_here() { env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc; }

# The jobs for a job of $1 megabytes: between 1 and the number of cores.
# Right after a build the memory of its last processes is still being
# given back: a reading that holds fewer jobs than cores is taken again,
# up to five times two seconds apart, and the largest counts.
parallel_jobs() {
  local per_mb=$1 cores kb jobs best=0 tries=0
  cores=$(cores_here)
  while :; do
    kb=$(available_kb)
    jobs=$(( kb / (per_mb * 1024) ))
    [ "$jobs" -le "$best" ] || best=$jobs
    tries=$((tries + 1))
    [ "$best" -lt "$cores" ] && [ "$tries" -lt 5 ] || break
    sleep 2
  done
  jobs=$best
  [ "$jobs" -le "$cores" ] || jobs=$cores
  [ "$jobs" -ge 1 ] || jobs=1
  echo "$jobs"
}

# The threads of each program run when $1 tests run at a time: the cores
# shared among them, at least two.
threads_per_job() {
  local cores threads
  cores=$(cores_here)
  threads=$(( cores / $1 ))
  [ "$threads" -ge 2 ] || threads=2
  echo "$threads"
}
