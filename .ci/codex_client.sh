#!/usr/bin/env bash
# CI: what the tool calls ready, the real Codex command-line client uses.
#
# Installs the pinned Codex client from npm (the launcher package and its
# Linux x64 native package, each tarball checked against its pinned SHA-512
# before anything in it runs), builds the tool, and for every realistic
# config.toml of the test collection (tests/fixtures/config), the cases that
# keep Codex off the key or that Codex refuses (tests/fixtures/codex_client),
# no config.toml at all, and a Codex directory given by CODEX_HOME, in both
# modes:
#   - asks Codex whether it loads the fixture as it is (codex doctor --json);
#   - runs the tool on a scratch home with the real client on PATH (so the
#     wizard's own question to Codex is answered by it), then its status;
#   - asks Codex about the written files: codex login status must report the
#     API key, and codex doctor --json must show the configuration loaded,
#     the mode's provider (openai_http, or openai in simple mode), an
#     inference URL under the relay's base URL and API-key auth from auth.json;
#   - once per mode, sends a real request: in a private network and mount
#     namespace, a hosts file maps the relay's host to 127.0.0.1, a small TLS
#     server with a throw-away CA stands in for the relay, and codex exec must
#     reach it with "Authorization: Bearer <the key the tool wrote>".
# It fails when Codex loaded a fixture before the tool and not after, or when
# the tool reports success without a notice and status names the mode while
# Codex does not agree. The table of results goes to standard output.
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
CODEX_VERSION=0.169.0
# npm's integrity of each package (`npm view PACKAGE@VERSION dist.integrity`).
# Updating Codex means updating the version and both lines.
CODEX_INTEGRITY=sha512-KhzYlkKPxoNssR8CEm45IjqnFWn7UtlF4CiD3tOJPea51xBs7MaHy0UQG9GSbCqk6Lrjn5QdJDV0QD1/FgWlGw==
CODEX_LINUX_X64_INTEGRITY=sha512-o05NyAOCDygSPRo1yinzxvkRSdmsZyBD9E7mbpmjRanSfM8lypqWtQgEo4XfNkwhuCR2aFu8mlGOsQGFXVbVww==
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
netns=(unshare -n)
mountns=(unshare -m -n)
if [[ $(id -u) != 0 ]]; then
  netns=(unshare -r -n)
  mountns=(unshare -r -m -n)
fi
"${netns[@]}" true 2>/dev/null || fail "cannot make a private network namespace (${netns[*]})"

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

step "Codex $CODEX_VERSION from npm, checked against its pinned SHA-512 sums"
mkdir -p "$out/codex/bin"
fetch_checked "@openai/codex@$CODEX_VERSION" "$CODEX_INTEGRITY" "$out/codex/codex.tgz"
fetch_checked "@openai/codex@$CODEX_VERSION-linux-x64" "$CODEX_LINUX_X64_INTEGRITY" "$out/codex/codex-linux-x64.tgz"
# The layout npm gives them: the launcher finds the native package beside it.
modules=$out/codex/node_modules/@openai
unpack_checked "$out/codex/codex.tgz" "$CODEX_INTEGRITY" "$modules/codex"
unpack_checked "$out/codex/codex-linux-x64.tgz" "$CODEX_LINUX_X64_INTEGRITY" "$modules/codex-linux-x64"
ln -sfn ../node_modules/@openai/codex/bin/codex.js "$out/codex/bin/codex"
codex_bin=$out/codex/bin
version=$(timeout 30 "${netns[@]}" env CODEX_HOME="$out/codex/version-home" "$codex_bin/codex" --version 2>/dev/null || true)
[[ $version == "codex-cli $CODEX_VERSION" ]] || fail "the installed client says '$version', not codex-cli $CODEX_VERSION"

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
# at $CODEX_HOME. Writes one result line per mode to $out/results/NAME.MODE.
examine() {
  local name=$1 fixture=$2 place=$3
  local dir=$out/runs/$name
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
    # The wizard runs with the real client on PATH: its own question to
    # Codex is answered by it, in the private network too.
    local rc=0
    printf '%s\n%s\n%s\n' "$answer" "$key" "$key" |
      timeout -k 5 120 "${netns[@]}" env -i TMPDIR="$TMPDIR" HOME="$home" PATH="$codex_bin:/usr/bin:/bin" LANG=C.UTF-8 \
        "${env_place[@]}" "$tool" >"$dir/$mode/tool.out" 2>"$dir/$mode/tool.err" || rc=$?
    local st_rc=0
    env -i TMPDIR="$TMPDIR" HOME="$home" PATH=/usr/bin:/bin "${env_place[@]}" "$tool" status >"$dir/$mode/status.out" 2>&1 || st_rc=$?
    local state
    state=$(sed -n 's/^State: //p' "$dir/$mode/status.out")
    local ready=no
    [[ $rc == 0 && ! -s $dir/$mode/tool.err && $st_rc == 0 && $state == "$mode" ]] && ready=yes
    local said=fail
    if [[ $rc == 0 ]]; then
      said=ok
      [[ -s $dir/$mode/tool.err ]] && said=notice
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
      >"$out/results/$name.$mode"
  done
}

# request MODE: a real request from Codex through the files the tool wrote
# for MODE (no config.toml before), to a stand-in relay; prints what it saw.
request() {
  local mode=$1 dir=$out/request/$1
  local answer=1
  [[ $mode == simple ]] && answer=2
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/work"
  printf '%s\n%s\n%s\n' "$answer" "$key" "$key" |
    timeout -k 5 120 "${netns[@]}" env -i TMPDIR="$TMPDIR" HOME="$dir/home" PATH=/usr/bin:/bin "$tool" >/dev/null 2>&1 ||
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

rm -rf "$out/results" "$out/runs"
mkdir -p "$out/results"
cases=()
for f in tests/fixtures/config/*.toml tests/fixtures/codex_client/*.toml; do
  cases+=("$(basename "$f" .toml)|$root/$f|home")
done
cases+=("no_config||home" "codex_home||codex_home")

step "${#cases[@]} fixtures in both modes, $PARALLEL at a time"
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

step "a real request in each mode"
declare -A seen
for mode in provider simple; do
  seen[$mode]=$(request "$mode")
done

# The table, and the disagreements that fail the step.
problems=()
printf '\n%-28s %-8s %-12s %-11s %-40s %-8s %-6s %s\n' fixture mode "loads before" "loads after" resolves \
  "tool" status "request seen"
for c in "${cases[@]}"; do
  IFS='|' read -r name _ _ <<<"$c"
  for mode in provider simple; do
    line=$(cat "$out/results/$name.$mode" 2>/dev/null || true)
    if [[ -z $line ]]; then
      problems+=("$name/$mode: no result")
      continue
    fi
    read -r _ _ before after resolves said state ready <<<"$line"
    request_seen=-
    [[ $name == no_config ]] && request_seen=${seen[$mode]}
    printf '%-28s %-8s %-12s %-11s %-40s %-8s %-6s %s\n' "$name" "$mode" "$before" "$after" "$resolves" "$said" \
      "${state:-?}" "$request_seen"
    [[ $before == loaded && $after != loaded ]] && problems+=("$name/$mode: Codex loaded the file before the tool, not after")
    [[ $ready == yes && $resolves != resolves ]] &&
      problems+=("$name/$mode: the tool and its status call it ready, Codex says $resolves")
  done
done
for mode in provider simple; do
  [[ ${seen[$mode]} == yes ]] || problems+=("request/$mode: the stand-in relay saw no POST /v1/responses with the key")
done
if ((${#problems[@]})); then
  printf '%s\n' "${problems[@]}" >&2
  fail "${#problems[@]} disagreement(s); the runs are in $out/runs and $out/request"
fi
step "Codex agrees with the tool on every fixture"
