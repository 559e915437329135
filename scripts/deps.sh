# Sourced by the scripts: makes sure the Debian packages they need are here.
# As root, missing ones are installed with apt-get; otherwise the user is
# told what to install.

# missing_packages PKG...: prints those of PKG that are not installed.
missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

# lists_fresh: apt has package lists, fetched within the last day.
lists_fresh() {
    find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mtime -1 2>/dev/null | grep -q .
}

# ensure_packages PKG...
ensure_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        # Other scripts of the suite install at the same time: they take
        # turns, and apt waits for dpkg's lock instead of failing on it.
        # (Not the package check's lock: that one is held around this.)
        local lock status=0
        exec {lock}>/var/lock/tessvol-apt.lock
        flock "$lock"
        mapfile -t missing < <(missing_packages "${missing[@]}")
        if [ ${#missing[@]} -gt 0 ]; then
            echo "Installing: ${missing[*]}" >&2
            local apt=(apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends)
            # A fresh machine has no package lists yet; old ones may name
            # versions the mirror no longer has (then a second try).
            lists_fresh || apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
            if ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" "${missing[@]}" >/dev/null 2>&1; then
                apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
                DEBIAN_FRONTEND=noninteractive "${apt[@]}" "${missing[@]}" >/dev/null || status=$?
            fi
        fi
        exec {lock}>&-
        return $status
    else
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# The packages the programs' build needs (the README's apt-get line), and
# every build with the tests.
PROGRAM_PACKAGES=(build-essential cmake pkg-config liblirc-dev lirc libasound2-dev
                  libevdev-dev libmosquitto-dev libmicrohttpd-dev libjansson-dev libinih-dev)
BUILD_PACKAGES=("${PROGRAM_PACKAGES[@]}" googletest libgtest-dev nlohmann-json3-dev)
# cpack -G DEB: dpkg-shlibdeps for the dependencies, file for what to strip.
PACKAGE_PACKAGES=(dpkg-dev file)
# The real clients the mixer plugin's tests drive. Debian's mpd package
# enables a system mpd of its own where systemd runs; the tests start a
# private one.
# libasound2-plugins: the machine's own ALSA plugins, which the tests must
# not hide.
TEST_PACKAGES=(alsa-utils mpd mpc libasound2-plugins socat)
# The MQTT bridge's tests start a private broker (Debian's mosquitto package
# enables a system one of its own where systemd runs) and make TLS
# certificates with openssl.
TEST_PACKAGES+=(mosquitto openssl)
# The web remote's page in a real browser, and its server through a real
# HTTP client.
TEST_PACKAGES+=(python3 python3-selenium chromium chromium-driver)

# Where the VM stages and the cross-builds keep what they download and make.
tessvol_cache() {
    if [ -n "${TESSVOL_VM_CACHE:-}" ]; then echo "$TESSVOL_VM_CACHE"
    elif [ -n "${XDG_CACHE_HOME:-}" ]; then echo "$XDG_CACHE_HOME/tessvol-vm"
    elif [ "$(id -u)" -eq 0 ]; then echo /var/cache/tessvol-vm
    else echo "$HOME/.cache/tessvol-vm"
    fi
}

# Debian's packages of other architectures come through an apt set-up of
# our own in CACHE/apt: the host's sources, but lists, caches and an empty
# dpkg status of its own. The host's dpkg never hears of the architectures
# (no dpkg --add-architecture), nothing is installed, and no root is needed.
# The .debs land in CACHE/debs, named as apt-get download names them.
TARGET_ARCHES=(amd64 arm64 armhf)

# target_apt CACHE apt-get|apt-cache ARGS...
target_apt() {
    local a=$1/apt tool=$2
    shift 2
    local opts=(-o "Dir::State=$a/state" -o "Dir::State::Lists=$a/lists"
                -o "Dir::State::status=$a/status" -o "Dir::Cache=$a/cache"
                -o "Dir::Cache::archives=$a/cache/archives"
                -o "Dir::Etc::SourceList=$a/sources.list" -o "Dir::Etc::SourceParts=$a/sources.list.d"
                -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=/dev/null"
                # Lookups read the lists through apt's binary cache.
                -o "Dir::Cache::pkgcache=$a/cache/pkgcache.bin" -o "Dir::Cache::srcpkgcache="
                -o "APT::Architecture=$(dpkg --print-architecture)" -o "APT::Architectures="
                -o "APT::Sandbox::User=root")
    local arch
    for arch in "${TARGET_ARCHES[@]}"; do opts+=(-o "APT::Architectures::=$arch"); done
    "$tool" "${opts[@]}" "$@"
}

# target_refresh CACHE: fresh lists from the host's sources (under the lock).
target_refresh() {
    mkdir -p "$1/apt"
    ( flock 8; target_apt_update "$1" ) 8>"$1/apt/lock"
}

target_apt_update() {
    local a=$1/apt
    rm -rf "$a/sources.list.d" "$a/answers" "$a/lists.done"
    mkdir -p "$a/state" "$a/lists/partial" "$a/cache/archives/partial" "$a/sources.list.d" "$a/answers"
    : >"$a/status"
    if [ -f /etc/apt/sources.list ]; then cp /etc/apt/sources.list "$a/sources.list"; else : >"$a/sources.list"; fi
    local f
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && cp "$f" "$a/sources.list.d/"
    done
    echo "Fetching the package lists for ${TARGET_ARCHES[*]} into $a" >&2
    # Failures show in the look-ups that follow.
    target_apt "$1" apt-get update -q >"$a/update.log" 2>&1 || true
    touch "$a/lists.done"
}

# target_query CACHE apt-cache-ARGS...: apt-cache's answer, kept until the
# lists are fetched again (one look-up takes about half a second here).
# Lists are fetched first when there are none.
target_query() {
    local cache=$1
    shift
    mkdir -p "$cache/apt"
    (
        flock 8
        [ -f "$cache/apt/lists.done" ] || target_apt_update "$cache"
        local key
        key=$cache/apt/answers/$(echo "$*" | md5sum | cut -c1-32)
        if [ ! -f "$key" ]; then
            target_apt "$cache" apt-cache "$@" >"$key.new" 2>/dev/null || true
            mv "$key.new" "$key"
        fi
        cat "$key"
    ) 8>"$cache/apt/lock"
}

# target_lookup CACHE PKG[:ARCH][=VERSION]...: one "PACKAGE ARCH VERSION"
# line per package, in order; status 1 when one is unknown.
target_lookup() {
    local cache=$1
    shift
    local records spec name arch version line
    records=$(target_query "$cache" show --no-all-versions "$@" |
              awk '/^Package: /{p=$2} /^Architecture: /{r=$2} /^Version: /{v=$2}
                   /^$/{if (p != "") print p, r, v; p = ""} END{if (p != "") print p, r, v}')
    for spec in "$@"; do
        name=${spec%%[:=]*}
        arch=
        version=
        if [[ $spec == *:* ]]; then arch=${spec#*:}; arch=${arch%%=*}; fi
        if [[ $spec == *=* ]]; then version=${spec#*=}; fi
        line=$(awk -v n="$name" -v a="$arch" -v v="$version" \
               '$1 == n && (a == "" || $2 == a || $2 == "all") && (v == "" || $3 == v) {print; exit}' <<<"$records")
        [ -n "$line" ] || return 1
        echo "$line"
    done
}

# target_debs CACHE PKG[:ARCH][=VERSION]...: fetches what CACHE/debs lacks
# and prints the paths of the .debs, in order. When a package is unknown or
# gone from the archive, the lists are fetched again once. Status 1 when a
# package cannot be had (the reason printed).
target_debs() {
    local cache=$1
    shift
    mkdir -p "$cache/debs"
    local round found p arch v names want
    for round in 1 2; do
        [ "$round" = 1 ] || target_refresh "$cache"
        if ! found=$(target_lookup "$cache" "$@"); then
            [ "$round" = 1 ] && continue
            echo "The package lists (see $cache/apt/update.log) lack one of: $*" >&2
            return 1
        fi
        names=()
        want=()
        while read -r p arch v; do
            names+=("$cache/debs/${p}_${v//:/%3a}_$arch.deb")
            [ -f "${names[-1]}" ] || want+=("$p:$arch=$v")
        done <<<"$found"
        if [ ${#want[@]} -gt 0 ] &&
                ! ( flock 8
                    # Whole files only: a download cut short stays in partial/.
                    rm -rf "$cache/debs/partial" && mkdir "$cache/debs/partial" && cd "$cache/debs/partial" &&
                        target_apt "$cache" apt-get download -q "${want[@]}" >"$cache/apt/download.log" 2>&1 &&
                        mv ./*.deb ..
                  ) 8>"$cache/apt/lock"; then
            [ "$round" = 1 ] && continue
            cat "$cache/apt/download.log" >&2
            return 1
        fi
        printf '%s\n' "${names[@]}"
        return 0
    done
}
