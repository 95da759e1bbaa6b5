#!/usr/bin/env bash
# CI: what the tool calls ready, the real Codex command-line client uses.
#
# For each pinned release of the Codex client (the oldest one the tool is
# checked with and the newest), installs it from npm (the launcher package
# and its Linux x64 native package, each tarball checked against its pinned
# SHA-512 before anything in it runs), and with the tool built once, for every realistic
# config.toml of the test collection (tests/fixtures/config), the cases that
# keep Codex off the key or that Codex refuses (tests/fixtures/codex_client),
# no config.toml at all, and a Codex directory given by CODEX_HOME, in both
# modes:
#   - asks Codex whether it loads the fixture as it is (codex doctor --json);
#   - runs the tool on a scratch home with the real client on PATH (so the
#     wizard's own questions to Codex are answered by it), then its status,
#     with the client on PATH too; each in a process namespace of its own, so
#     that the Codex processes of the other fixtures are not seen running;
#   - asks Codex about the written files: codex login status must report the
#     API key, and codex doctor --json must show the configuration loaded,
#     the mode's provider (openai_http, or openai in simple mode), an
#     inference URL under the relay's base URL and API-key auth from auth.json;
#   - once per mode, sends a real request: in a private network and mount
#     namespace, a hosts file maps the relay's host to 127.0.0.1, a small TLS
#     server with a throw-away CA stands in for the relay, and codex exec must
#     reach it with "Authorization: Bearer <the key the tool wrote>".
# It fails when Codex loaded a fixture before the tool and not after, when
# the tool reports success without a notice and status names the mode while
# Codex does not agree, or when the tool fails without Codex refusing the
# files, with either release. The table of results goes to
# standard output.
#
# Every Codex command runs in a private network namespace (unshare -n; it
# probes the network and retries until killed) and under timeout, with
# CODEX_HOME at a scratch directory, never at a real ~/.codex. Needs root (or
# user namespaces), Node.js with npm, openssl and ip. Everything goes under
# build-codex-client/ (CODEX_CLIENT_BUILD_DIR); CODEX_CLIENT_TOOL=PATH takes a
# tool built already.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

JOBS=${CODEX_JOBS:-2}
# The releases, each with npm's integrity of its launcher package and of its
# Linux x64 native package (`npm view @openai/codex@VERSION dist.integrity`,
# `npm view @openai/codex@VERSION-linux-x64 dist.integrity`). Adding a
# release means adding its line; a release that changes a verdict then shows
# up in the table.
CODEX_RELEASES=(
  "0.169.0 sha512-KhzYlkKPxoNssR8CEm45IjqnFWn7UtlF4CiD3tOJPea51xBs7MaHy0UQG9GSbCqk6Lrjn5QdJDV0QD1/FgWlGw== sha512-o05NyAOCDygSPRo1yinzxvkRSdmsZyBD9E7mbpmjRanSfM8lypqWtQgEo4XfNkwhuCR2aFu8mlGOsQGFXVbVww=="
  "0.177.3 sha512-BsV11FZ+jcJCSurNPJjNBellFaer9zdc9V4U5JWDnxWuwxIyk7BiC3oVY8GSk4qF0Byewn3qf55TEDUqb98LPw== sha512-l6avzBA53njl5CfebGNa2PN/sYb7QrNMgb598P9SRgpGmemNGVrt3IeW8Ov4ZCsZdMzkoZvl897mBzR+RjzRmg=="
)
# How many fixtures are examined at once: Codex mostly waits on its network
# probes, so this is more than the cores.
PARALLEL=${CODEX_CLIENT_PARALLEL:-6}

step() { printf '==> %s\n' "$*" >&2; }
fail() {
  printf 'Codex client check failed: %s\n' "$*" >&2
  exit 1
}

[[ $(uname -s) == Linux && $(uname -m) == x86_64 ]] || fail "the pinned client is the Linux x64 build; this is $(uname -sm)"
./dev ci-deps </dev/null
for tool in node npm openssl ip unshare timeout; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
# A private network needs root, or a user namespace that maps us to root.
# The tool runs in a process namespace too, where it sees only its own
# processes: the Codex processes of the fixtures examined beside it would
# otherwise stop it as a Codex that runs.
netns=(unshare -n)
mountns=(unshare -m -n)
toolns=(unshare -n -p -f --kill-child --mount-proc)
if [[ $(id -u) != 0 ]]; then
  netns=(unshare -r -n)
  mountns=(unshare -r -m -n)
  toolns=(unshare -r -n -p -f --kill-child --mount-proc)
fi
"${netns[@]}" true 2>/dev/null || fail "cannot make a private network namespace (${netns[*]})"
"${toolns[@]}" true 2>/dev/null || fail "cannot make a private process namespace (${toolns[*]})"

out=${CODEX_CLIENT_BUILD_DIR:-build-codex-client}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Codex will not put its helper programs under the temporary folder and says
# so before anything else; a temporary folder of the step's own keeps the
# scratch homes outside it wherever the checkout is.
export TMPDIR="$out/tmp"
mkdir -p "$TMPDIR"

# fetch_checked PACKAGE INTEGRITY TARBALL: the npm tarball of PACKAGE at TARBALL,
# downloaded once and checked against INTEGRITY on every run.
fetch_checked() {
  local package=$1 integrity=$2 tgz=$3
  if [[ ! -f $tgz ]]; then
    rm -rf "$out/pack"
    mkdir "$out/pack"
    npm pack --loglevel=error --cache "$out/npm-cache" --pack-destination "$out/pack" "$package" >/dev/null
    local packed=("$out/pack"/*.tgz)
    [[ ${#packed[@]} == 1 && -f ${packed[0]} ]] || fail "npm pack gave no single tarball of $package"
    mv "${packed[0]}" "$tgz"
    rm -rf "$out/pack"
  fi
  local got
  got=sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 | tr -d '\n')
  if [[ $got != "$integrity" ]]; then
    rm -f "$tgz"
    fail "the npm tarball of $package has $got, not the pinned $integrity"
  fi
}

# unpack_checked TARBALL INTEGRITY DIR: DIR holds TARBALL's package, unpacked
# again unless it is marked as coming from exactly that tarball.
unpack_checked() {
  local tgz=$1 integrity=$2 dir=$3
  [[ -d $dir && $(cat "$dir/.integrity" 2>/dev/null) == "$integrity" ]] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$tgz" -C "$dir" --strip-components 1 --no-same-owner
  printf '%s\n' "$integrity" >"$dir/.integrity"
}

# install_codex VERSION INTEGRITY LINUX_X64_INTEGRITY: the release in
# $out/codex/VERSION, its program in $out/codex/VERSION/bin.
install_codex() {
  local version=$1 integrity=$2 native_integrity=$3 dir=$out/codex/$1
  step "Codex $version from npm, checked against its pinned SHA-512 sums"
  mkdir -p "$dir/bin"
  fetch_checked "@openai/codex@$version" "$integrity" "$dir/codex.tgz"
  fetch_checked "@openai/codex@$version-linux-x64" "$native_integrity" "$dir/codex-linux-x64.tgz"
  # The layout npm gives them: the launcher finds the native package beside it.
  local modules=$dir/node_modules/@openai
  unpack_checked "$dir/codex.tgz" "$integrity" "$modules/codex"
  unpack_checked "$dir/codex-linux-x64.tgz" "$native_integrity" "$modules/codex-linux-x64"
  ln -sfn ../node_modules/@openai/codex/bin/codex.js "$dir/bin/codex"
  local said
  said=$(timeout 30 "${netns[@]}" env CODEX_HOME="$dir/version-home" "$dir/bin/codex" --version 2>/dev/null || true)
  [[ $said == "codex-cli $version" ]] || fail "the installed client says '$said', not codex-cli $version"
}

# CODEX_CLIENT_TOOL names a tool built already (say build/codex-qelvix-config).
tool=${CODEX_CLIENT_TOOL:-}
if [[ -z $tool ]]; then
  step "the tool, built in $out/tool"
  cmake -S . -B "$out/tool" -DCMAKE_BUILD_TYPE=Release -DCODEX_BUILD_TESTS=OFF -DCODEX_FAULT_INJECTION=OFF \
    -DCODEX_WERROR="${CODEX_WERROR:-OFF}" >/dev/null
  cmake --build "$out/tool" --target codex-qelvix-config -j "$JOBS" >/dev/null
  tool=$out/tool/codex-qelvix-config
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
base_url=$(sed -n 's/^set(CODEX_TARGET_BASE_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
host=${base_url#https://}
host=${host%%/*}
[[ -n $host ]] || fail "no relay address in CMakeLists.txt"

# The key the tool writes; a fresh one each run, never a real one.
key=sk-qx-ci-$(openssl rand -hex 16)

# codex HOME_DIR SECONDS ARGS...: the client with CODEX_HOME=HOME_DIR, in a
# private network, under timeout, with no input.
codex() {
  local home=$1 seconds=$2
  shift 2
  timeout -k 5 "$seconds" "${netns[@]}" env -i TMPDIR="$TMPDIR" PATH="$codex_bin:/usr/bin:/bin" HOME="$home" CODEX_HOME="$home" \
    LANG=C.UTF-8 "$codex_bin/codex" "$@" </dev/null
}

# loads DIR MODE: "loaded RESOLVES" or "not-loaded ..." for the files in DIR.
doctor() {
  { codex "$1" 90 doctor --json 2>/dev/null || true; } | node .ci/codex_client/doctor.js "$2" "$base_url"
}

# examine NAME FIXTURE PLACE: one fixture (a path, or "" for no config.toml)
# in both modes; PLACE "home" puts the Codex directory at HOME/.codex, "codex_home"
# at $CODEX_HOME. With the release in $codex_bin; writes one result line per
# mode to $results/NAME.MODE, and keeps the runs in $runs/NAME.
examine() {
  local name=$1 fixture=$2 place=$3
  local dir=$runs/$name
  rm -rf "$dir"
  mkdir -p "$dir/before"
  local before=loaded
  if [[ -n $fixture ]]; then
    cp "$fixture" "$dir/before/config.toml"
    read -r before _ < <(doctor "$dir/before" provider)
  fi
  local mode answer
  for mode in provider simple; do
    answer=1
    [[ $mode == simple ]] && answer=2
    local home=$dir/$mode/home codex_dir env_place=()
    if [[ $place == codex_home ]]; then
      codex_dir=$dir/$mode/codex-home
      env_place=(CODEX_HOME="$codex_dir")
    else
      codex_dir=$home/.codex
    fi
    mkdir -p "$home" "$codex_dir"
    [[ -n $fixture ]] && cp "$fixture" "$codex_dir/config.toml"
    # The wizard and its status run with the real client on PATH: their own
    # questions to Codex are answered by it, in the private network too.
    local rc=0
    printf '%s\n%s\n%s\n' "$answer" "$key" "$key" |
      timeout -k 5 120 "${toolns[@]}" env -i TMPDIR="$TMPDIR" HOME="$home" PATH="$codex_bin:/usr/bin:/bin" LANG=C.UTF-8 \
        "${env_place[@]}" "$tool" >"$dir/$mode/tool.out" 2>"$dir/$mode/tool.err" || rc=$?
    local st_rc=0
    timeout -k 5 60 "${toolns[@]}" env -i TMPDIR="$TMPDIR" HOME="$home" PATH="$codex_bin:/usr/bin:/bin" LANG=C.UTF-8 \
      "${env_place[@]}" "$tool" status >"$dir/$mode/status.out" 2>&1 || st_rc=$?
    local state
    state=$(sed -n 's/^State: //p' "$dir/$mode/status.out")
    local ready=no
    [[ $rc == 0 && ! -s $dir/$mode/tool.err && $st_rc == 0 && $state == "$mode" ]] && ready=yes
    # ok, notice (ready, with a line on standard error), refused (Codex's
    # refusal, not ready) or fail.
    local said=fail
    if [[ $rc == 0 ]]; then
      said=ok
      [[ -s $dir/$mode/tool.err ]] && said=notice
    elif grep -q 'Codex 不接受' "$dir/$mode/tool.err"; then
      said=refused
    fi

    local login_rc=0 login
    login=$(codex "$codex_dir" 60 login status 2>&1) || login_rc=$?
    local login_ok=no
    [[ $login_rc == 0 && $login == "API key configured"* ]] && login_ok=yes
    printf '%s\n' "$login" >"$dir/$mode/login.txt"
    local after resolves
    read -r after resolves < <(doctor "$codex_dir" "$mode")
    [[ $login_ok == no && $resolves == resolves ]] && resolves="login:$(head -n 1 <<<"$login" | tr ' ' '_' | cut -c1-60)"
    printf '%s %s %s %s %s %s %s %s\n' "$name" "$mode" "$before" "$after" "$resolves" "$said" "$state" "$ready" \
      >"$results/$name.$mode"
  done
}

# request MODE: a real request from Codex through the files the tool wrote
# for MODE (no config.toml before), to a stand-in relay; prints what it saw.
request() {
  local mode=$1 dir=$requests/$1
  local answer=1
  [[ $mode == simple ]] && answer=2
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/work"
  printf '%s\n%s\n%s\n' "$answer" "$key" "$key" |
    timeout -k 5 120 "${toolns[@]}" env -i TMPDIR="$TMPDIR" HOME="$dir/home" PATH=/usr/bin:/bin "$tool" >/dev/null 2>&1 ||
    fail "the tool failed on an empty home in $mode mode"
  # A throw-away CA and a certificate for the relay's host signed by it.
  local tls=$dir/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 1 \
    -subj "/CN=codex-client CI throw-away CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$tls/relay.key" -out "$tls/relay.csr" -subj "/CN=$host" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$host" >"$tls/ext.cnf"
  openssl x509 -req -in "$tls/relay.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -out "$tls/relay.pem" -days 1 -extfile "$tls/ext.cnf" 2>/dev/null
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"$dir/hosts"
  # In its own network and mount namespace: loopback up, the hosts file over
  # /etc/hosts (seen by this namespace only), the relay, then codex exec.
  timeout -k 5 180 "${mountns[@]}" bash -c '
    set -eu
    dir=$1 codex_bin=$2 root=$3
    ip link set lo up
    mount --bind "$dir/hosts" /etc/hosts
    node "$root/.ci/codex_client/relay.js" "$dir/tls/relay.pem" "$dir/tls/relay.key" "$dir/requests.log" &
    relay=$!
    for _ in $(seq 100); do [[ -e $dir/requests.log.ready ]] && break; sleep 0.1; done
    cd "$dir/work"
    rc=0
    timeout -k 5 90 env -i TMPDIR="$TMPDIR" PATH="$codex_bin:/usr/bin:/bin" HOME="$dir/home" CODEX_HOME="$dir/home/.codex" \
      LANG=C.UTF-8 SSL_CERT_FILE="$dir/tls/ca.pem" \
      "$codex_bin/codex" exec --skip-git-repo-check "Reply with ok." </dev/null >"$dir/exec.out" 2>"$dir/exec.err" || rc=$?
    kill "$relay" 2>/dev/null || true
    echo "$rc" >"$dir/exec.rc"
  ' _ "$dir" "$codex_bin" "$root" || true
  local expected
  expected=$(printf '{"method":"POST","path":"/v1/responses","authorization":"Bearer %s"}' "$key")
  if grep -qxF "$expected" "$dir/requests.log" 2>/dev/null; then
    echo yes
  else
    echo no
  fi
}

for release in "${CODEX_RELEASES[@]}"; do
  read -r version integrity native_integrity <<<"$release"
  install_codex "$version" "$integrity" "$native_integrity"
done

cases=()
for f in tests/fixtures/config/*.toml tests/fixtures/codex_client/*.toml; do
  cases+=("$(basename "$f" .toml)|$root/$f|home")
done
cases+=("no_config||home" "codex_home||codex_home")

# The table, and the disagreements that fail the step.
problems=()
for release in "${CODEX_RELEASES[@]}"; do
  read -r version _ _ <<<"$release"
  codex_bin=$out/codex/$version/bin
  results=$out/results/$version
  runs=$out/runs/$version
  requests=$out/request/$version
  rm -rf "$results" "$runs"
  mkdir -p "$results"

  step "Codex $version: ${#cases[@]} fixtures in both modes, $PARALLEL at a time"
  running=0
  for c in "${cases[@]}"; do
    IFS='|' read -r name fixture place <<<"$c"
    examine "$name" "$fixture" "$place" &
    running=$((running + 1))
    if ((running >= PARALLEL)); then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true

  step "Codex $version: a real request in each mode"
  declare -A seen
  for mode in provider simple; do
    seen[$mode]=$(request "$mode")
  done

  printf '\nCodex %s\n%-28s %-8s %-12s %-11s %-40s %-8s %-6s %s\n' "$version" fixture mode "loads before" \
    "loads after" resolves "tool" status "request seen"
  for c in "${cases[@]}"; do
    IFS='|' read -r name _ _ <<<"$c"
    for mode in provider simple; do
      line=$(cat "$results/$name.$mode" 2>/dev/null || true)
      if [[ -z $line ]]; then
        problems+=("$version/$name/$mode: no result")
        continue
      fi
      read -r _ _ before after resolves said state ready <<<"$line"
      request_seen=-
      [[ $name == no_config ]] && request_seen=${seen[$mode]}
      printf '%-28s %-8s %-12s %-11s %-40s %-8s %-6s %s\n' "$name" "$mode" "$before" "$after" "$resolves" "$said" \
        "${state:-?}" "$request_seen"
      [[ $before == loaded && $after != loaded ]] &&
        problems+=("$version/$name/$mode: Codex loaded the file before the tool, not after")
      [[ $ready == yes && $resolves != resolves ]] &&
        problems+=("$version/$name/$mode: the tool and its status call it ready, Codex says $resolves")
      [[ $said == fail ]] && problems+=("$version/$name/$mode: the tool failed without Codex refusing the files")
      [[ $said == ok && $resolves != resolves ]] &&
        problems+=("$version/$name/$mode: the tool says ready without a word, Codex says $resolves")
    done
  done
  for mode in provider simple; do
    [[ ${seen[$mode]} == yes ]] ||
      problems+=("$version/request/$mode: the stand-in relay saw no POST /v1/responses with the key")
  done
done
if ((${#problems[@]})); then
  printf '%s\n' "${problems[@]}" >&2
  fail "${#problems[@]} disagreement(s); the runs are in $out/runs and $out/request"
fi
step "Codex agrees with the tool on every fixture, with every pinned release"
