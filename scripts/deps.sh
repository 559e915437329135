# Sourced by the scripts: makes sure the Debian packages they need are here.
# As root, missing ones are installed with apt-get; otherwise the user is
# told what to install.

# ensure_packages PKG...
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        # A fresh machine has no package lists yet.
        if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; then
            apt-get update -q >/dev/null
            apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
        fi
    else
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# The packages every build needs.
BUILD_PACKAGES=(build-essential cmake pkg-config liblirc-dev lirc libasound2-dev googletest
                libgtest-dev)
# The real clients the mixer plugin's tests drive. Debian's mpd package
# enables a system mpd of its own where systemd runs; the tests start a
# private one.
TEST_PACKAGES=(alsa-utils mpd mpc)
