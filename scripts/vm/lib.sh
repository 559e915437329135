# shellcheck shell=bash disable=SC2034 # its globals are for the callers
# Shared by the VM stages of scripts/vm/run: Debian's kernel for an
# architecture with the board's simulated chips built as modules, the
# initramfs, and the VMs themselves with the results they print.
# scripts/deps.sh is sourced first.

vm_triple() {
    case $1 in
        amd64) echo x86_64-linux-gnu ;;
        arm64) echo aarch64-linux-gnu ;;
        *) return 1 ;;
    esac
}

# The kernel's name of the architecture.
vm_karch() {
    case $1 in
        amd64) echo x86 ;;
        *) echo "$1" ;;
    esac
}

# vm_module_sources CACHE SOURCE_DEB VERSION: the sources of the modules
# that Debian's kernels lack, out of linux-source, once per version (both
# architectures build from them). Prints their directory.
vm_module_sources() {
    local cache=$1 deb=$2 version=$3
    local dir=$cache/src/$version series
    series=$(cut -d. -f1,2 <<<"$version")
    if [ ! -f "$dir/done" ]; then
        rm -rf "$cache/src" && mkdir -p "$dir/tree"
        # tar stops reading once it has these (the rest of the tarball is
        # a minute of xz); dpkg-deb then ends on a broken pipe.
        local files=(drivers/gpio/gpio-sim.c drivers/gpio/gpiolib.h kernel/irq/irq_sim.c drivers/i2c/i2c-stub.c)
        { dpkg-deb --fsys-tarfile "$deb" 2>/dev/null || true; } |
            { tar -x -O "./usr/src/linux-source-$series.tar.xz" || true; } |
            tar -xJ -C "$dir/tree" --occurrence=1 --strip-components=1 "${files[@]/#/linux-source-$series/}"
        cp "$dir/tree/drivers/gpio/gpio-sim.c" "$dir/gpio-sim-main.c"
        cp "$dir/tree/drivers/gpio/gpiolib.h" "$dir/tree/drivers/i2c/i2c-stub.c" "$dir/"
        # irq_to_desc() is not exported to modules.
        sed 's/handle_simple_irq(irq_to_desc(\([a-z_]*\)))/generic_handle_irq_safe(\1)/' \
            "$dir/tree/kernel/irq/irq_sim.c" >"$dir/irq_sim.c"
        grep -q generic_handle_irq_safe "$dir/irq_sim.c" ||
            { echo "irq_sim.c: the irq_to_desc call is not there" >&2; return 1; }
        rm -rf "$dir/tree"
        touch "$dir/done"
    fi
    echo "$dir"
}

# vm_kernel CACHE ARCH: Debian's current kernel for ARCH (what
# linux-image-ARCH points at) and the modules the board checks load:
# configfs, i2c-dev, i2c-stub (built here where Debian's kernel lacks it) and
# gpio-sim (always built here, with irq_sim). Made once per kernel version in
# CACHE/kernel/ARCH. Sets VM_KERNEL (the image qemu boots) and VM_MODULES
# (a directory of .ko files). With the reason printed: status 77 when the
# packages cannot be had, 1 when they are not as expected.
vm_kernel() {
    local cache=$1 arch=$2
    local pkg host
    host=$(dpkg --print-architecture)
    image_pkg() {
        target_query "$cache" depends "linux-image-$arch:$arch" |
            sed -n 's/^ *Depends: \(linux-image-[0-9][^: ]*\).*/\1/p' | head -1
    }
    pkg=$(image_pkg)
    if [ -z "$pkg" ]; then target_refresh "$cache"; pkg=$(image_pkg); fi
    [ -n "$pkg" ] || { echo "no package lists know linux-image-$arch" >&2; return 77; }
    local abi=${pkg#linux-image-}       # 6.1.0-59-arm64
    local abi_common=${abi%-*}          # 6.1.0-59
    local series version
    series=$(cut -d. -f1,2 <<<"$abi")   # 6.1
    version=$(target_lookup "$cache" "$pkg:$arch" | cut -d' ' -f3) ||
        { echo "no version known for $pkg" >&2; return 77; }
    local kdir=$cache/kernel/$arch/$abi-$version
    VM_KERNEL=$kdir/kernel
    VM_MODULES=$kdir/modules
    if [ -f "$kdir/done" ]; then
        vm_input_modules "$cache" "$arch" "$pkg" "$version" "$abi" "$kdir"
        return
    fi

    mkdir -p "$cache/kernel"
    (
        # One build at a time; a second stage waits and takes it.
        flock 8
        [ -f "$kdir/done" ] && exit 0
        echo "Making the $arch VM kernel files for $pkg $version in $kdir" >&2
        debs=$(target_debs "$cache" "$pkg:$arch=$version" "linux-headers-$abi:$arch=$version" \
                   "linux-headers-$abi_common-common=$version" "linux-kbuild-$series:$host=$version" \
                   "linux-source-$series=$version") || exit 77
        mapfile -t deb <<<"$debs"
        src=$(vm_module_sources "$cache" "${deb[4]}" "$version") || exit 1
        rm -rf "$kdir" && mkdir -p "$kdir/tree" "$kdir/mod" "$kdir/modules"
        tree=$kdir/tree
        # Members the image lacks make tar fail; what is needed is checked below.
        dpkg-deb --fsys-tarfile "${deb[0]}" | tar -x -C "$tree" --wildcards "./boot/vmlinuz-$abi" \
            "./lib/modules/$abi/kernel/drivers/i2c/i2c-dev.ko" "./lib/modules/$abi/kernel/drivers/i2c/i2c-stub.ko" \
            "./lib/modules/$abi/kernel/fs/configfs/configfs.ko" 2>/dev/null || true
        # The build machine's own kbuild programs: they are the same for
        # every target architecture of the same version.
        for d in "${deb[1]}" "${deb[2]}" "${deb[3]}"; do dpkg-deb -x "$d" "$tree"; done

        cp "$src"/gpio-sim-main.c "$src"/gpiolib.h "$src"/irq_sim.c "$kdir/mod/"
        objs="gpio-sim.o"
        for m in configfs i2c-dev i2c-stub; do
            ko=$(find "$tree/lib/modules/$abi" -name "$m.ko" | head -1)
            if [ -n "$ko" ]; then cp "$ko" "$kdir/modules/"
            elif [ "$m" = i2c-stub ]; then cp "$src/i2c-stub.c" "$kdir/mod/"; objs="$objs i2c-stub.o"
            else echo "$pkg has no $m.ko" >&2; exit 1
            fi
        done
        printf 'obj-m := %s\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' "$objs" >"$kdir/mod/Kbuild"
        headers=$tree/usr/src/linux-headers-$abi
        make_args=(-C "$tree/usr/src/linux-headers-$abi_common-common" O="$headers" M="$kdir/mod")
        if [ "$arch" != "$host" ]; then
            # The compiler the kernel was built with, as the cross compiler.
            cc=$(sed -n 's/^CONFIG_CC_VERSION_TEXT="\([^ ]*\) .*/\1/p' "$headers/.config")
            triple=$(vm_triple "$arch")
            make_args+=(ARCH="$(vm_karch "$arch")" CROSS_COMPILE="$triple-" CC="$triple-$cc")
        fi
        make -s -j "$(nproc)" "${make_args[@]}" modules >"$kdir/mod/build.log" 2>&1 ||
            { cat "$kdir/mod/build.log" >&2; echo "the modules did not build" >&2; exit 1; }
        cp "$kdir"/mod/*.ko "$kdir/modules/"

        case $arch in
            amd64)
                # The uncompressed kernel boots much faster (qemu's direct PVH
                # entry): unpack the xz payload of vmlinuz from its magic.
                offset=$(grep -abo $'\xfd7zXZ\x00' "$tree/boot/vmlinuz-$abi" | head -1 | cut -d: -f1)
                [ -n "$offset" ] || { echo "no xz payload in vmlinuz-$abi" >&2; exit 1; }
                tail -c +$((offset + 1)) "$tree/boot/vmlinuz-$abi" | xz -dc >"$kdir/kernel" 2>/dev/null || true
                ;;
            *)  # Debian's arm64 vmlinuz is a plain Image already.
                cp "$tree/boot/vmlinuz-$abi" "$kdir/kernel" ;;
        esac
        [ -s "$kdir/kernel" ] || { echo "no kernel image out of vmlinuz-$abi" >&2; exit 1; }
        # Keep what boots; the unpacked trees are large.
        rm -rf "$tree" "$kdir/mod"
        touch "$kdir/done"
        # Kernels that linux-image-ARCH no longer points at, and their packages.
        for old in "$cache/kernel/$arch"/*/; do
            [ "${old%/}" = "$kdir" ] || rm -rf "${old%/}"
        done
        for old in "$cache"/debs/linux-*.deb; do
            [[ $old == *"_${version}_"* ]] || rm -f "$old"
        done
    ) 8>"$cache/kernel/lock" || return
    vm_input_modules "$cache" "$arch" "$pkg" "$version" "$abi" "$kdir"
}

# The kernel's own modules for the input tests (evdev, uinput, rc-core with
# rc-loopback and the NEC decoder), out of the image package into
# KDIR/modules, once. Optional: a kernel without one of them has the tests
# that need it skip, naming it; KDIR/inputs lists those it has.
vm_input_modules() {
    local cache=$1 arch=$2 pkg=$3 version=$4 abi=$5 kdir=$6
    [ -f "$kdir/inputs" ] && return 0
    (
        flock 8
        [ -f "$kdir/inputs" ] && exit 0
        debs=$(target_debs "$cache" "$pkg:$arch=$version") || exit 77
        rm -rf "$kdir/input-tree" && mkdir -p "$kdir/input-tree"
        local m found=()
        # Members the image lacks make tar fail; those found are listed.
        dpkg-deb --fsys-tarfile "$debs" | tar -x -C "$kdir/input-tree" --wildcards \
            "./lib/modules/$abi/kernel/drivers/input/evdev.ko" \
            "./lib/modules/$abi/kernel/drivers/input/misc/uinput.ko" \
            "./lib/modules/$abi/kernel/drivers/media/rc/rc-core.ko" \
            "./lib/modules/$abi/kernel/drivers/media/rc/rc-loopback.ko" \
            "./lib/modules/$abi/kernel/drivers/media/rc/ir-nec-decoder.ko" 2>/dev/null || true
        for m in evdev uinput rc-core rc-loopback ir-nec-decoder; do
            ko=$(find "$kdir/input-tree" -name "$m.ko" | head -1)
            if [ -n "$ko" ]; then cp "$ko" "$kdir/modules/"; found+=("$m")
            else echo "$pkg has no $m.ko: the tests that need it are skipped" >&2
            fi
        done
        rm -rf "$kdir/input-tree"
        echo "${found[*]}" >"$kdir/inputs"
    ) 8>"$cache/kernel/lock"
}

# vm_target_root CACHE ARCH PKG...: Debian's packages for ARCH unpacked into
# one tree per set of packages and versions, so that stages of trees that
# ask for other packages never unpack into one another's. Trees unused for
# a day go. Prints the tree.
vm_target_root() {
    local cache=$1 arch=$2
    shift 2
    local specs=() p debs
    for p in "$@"; do specs+=("$p:$arch"); done
    debs=$(target_debs "$cache" "${specs[@]}") || return 1
    local dir
    dir=$cache/root/$arch-$(md5sum <<<"$debs" | cut -c1-12)
    mkdir -p "$cache/root"
    (
        flock 8
        if [ "$(cat "$dir/.debs" 2>/dev/null)" != "$debs" ]; then
            rm -rf "$dir" && mkdir -p "$dir"
            while read -r deb; do dpkg-deb -x "$deb" "$dir"; done <<<"$debs"
            echo "$debs" >"$dir/.debs"
        fi
        touch "$dir/.debs"
        find "$cache/root" -mindepth 2 -maxdepth 2 -path "$cache/root/*-*/.debs" -mtime +0 -printf '%h\n' |
            while read -r old; do rm -rf "$old"; done
    ) 8>"$cache/root/lock" || return 1
    echo "$dir"
}

# vm_real ROOT PATH: PATH inside ROOT with its symbolic links followed
# there, not on this machine. Prints the path under ROOT; status 1 when it
# is not there.
vm_real() {
    local root=${1%/} path=$2 link n=0
    while [ -L "$root$path" ] && [ $n -lt 20 ]; do
        link=$(readlink "$root$path")
        case $link in
            /*) path=$link ;;
            *) path=$(dirname "$path")/$link ;;
        esac
        n=$((n + 1))
    done
    [ -e "$root$path" ] || return 1
    echo "$root$path"
}

# vm_add_elf FS ROOT FILE...: copies each program or library FILE into FS,
# at its path in ROOT when it is in ROOT and at its own path otherwise, and
# everything it needs from ROOT: its program interpreter and its NEEDED
# libraries, searched in ROOT's library directories, recursively. Debugging
# sections are cut. Status 1 when a library is not in ROOT.
vm_add_elf() {
    local fs=$1 root=${2%/}
    shift 2
    local triple
    triple=$(readelf -h "$1" | awk '/Machine:/ {print ($2 == "AArch64") ? "aarch64-linux-gnu" : "x86_64-linux-gnu"}')
    local dirs=("/lib/$triple" "/usr/lib/$triple" /lib /usr/lib)
    local todo=("$@") seen=" " file
    copy() {  # copy SOURCE DEST_PATH
        mkdir -p "$fs$(dirname "$2")"
        "$triple-strip" --strip-debug -o "$fs$2" "$1" 2>/dev/null || cp -L "$1" "$fs$2"
    }
    for file in "$@"; do
        if [[ $file == "$root"/* ]]; then copy "$file" "${file#"$root"}"; else copy "$file" "$file"; fi
    done
    while [ ${#todo[@]} -gt 0 ]; do
        file=${todo[0]}
        todo=("${todo[@]:1}")
        local interp lib dir found
        interp=$(readelf -l "$file" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
        if [ -n "$interp" ] && [[ $seen != *" $interp "* ]]; then
            seen+="$interp "
            found=$(vm_real "$root" "$interp") || { echo "no $interp in $root" >&2; return 1; }
            copy "$found" "$interp"
        fi
        for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
            [[ $seen == *" $lib "* ]] && continue
            seen+="$lib "
            found=
            for dir in "${dirs[@]}"; do
                if found=$(vm_real "$root" "$dir/$lib"); then
                    copy "$found" "$dir/$lib"
                    todo+=("$found")
                    break
                fi
            done
            [ -n "$found" ] || { echo "$lib (needed by $file) is in none of ${dirs[*]} of $root" >&2; return 1; }
        done
    done
}

# vm_qemu ARCH KERNEL INITRD: sets VM_QEMU, the command that boots one VM
# (the kernel command line comes after it). The console is qemu's standard
# input and output.
vm_qemu() {
    # shellcheck disable=SC2054 # qemu's commas
    local common=(-m 1024 -smp 2 -display none -monitor none -nic none -no-reboot
                  -chardev stdio,id=console,signal=off -serial chardev:console
                  -kernel "$2" -initrd "$3")
    case $1 in
        amd64) VM_QEMU=(qemu-system-x86_64 -accel tcg "${common[@]}" -append) ;;
        arm64) VM_QEMU=(qemu-system-aarch64 -M virt -cpu cortex-a72 "${common[@]}" -append) ;;
    esac
}

VM_APPEND="panic=-1 quiet ${TESSVOL_VM_APPEND:-}"
vm_console() {
    case $1 in
        amd64) echo console=ttyS0 ;;
        arm64) echo console=ttyAMA0 ;;
    esac
}

# vm_next_job WORK: takes the first job of WORK/pending ("ID LONG" lines,
# longest first) and prints its line, or "end".
vm_next_job() {
    (
        flock 8
        local line
        line=$(head -1 "$1/pending")
        if [ -z "$line" ]; then echo end; exit; fi
        tail -n +2 "$1/pending" >"$1/pending.new"
        mv "$1/pending.new" "$1/pending"
        echo "$line"
    ) 8>"$1/pending.lock"
}

# vm_serve WORK N APPEND LIMIT: boots VM N (qemu from VM_QEMU) and serves it
# until it powers off: answers its questions for jobs from WORK/pending,
# collects its results in WORK/results ("ID STATUS SECS VM HOST_SECONDS"), the output
# of job ID in WORK/out.ID, everything else it prints in WORK/vmN.log.
vm_serve() {
    local work=$1 n=$2 append=$3 limit=$4
    local fifo=$work/vm$n.in in line out='' id long running_long='' deferred=false
    mkfifo "$fifo"
    exec {in}<>"$fifo"
    # A long job (LONG 1) runs alone in its VM: others beside it slow it
    # down, and its share of the machine is what its time-outs allow for.
    answer() {
        read -r id long < <(vm_next_job "$work")
        [ "$long" = 1 ] && running_long=$id
        echo "$id $n" >>"$work/given"
        echo "$id" >&"$in"
    }
    { timeout -k 5 "$limit" "${VM_QEMU[@]}" "$append" <"$fifo" 2>&1; echo "@tessvol qemu $?"; } |
        while IFS= read -r line; do
            line=${line%$'\r'}
            case $line in
                "@tessvol next")
                    if [ -n "$running_long" ]; then deferred=true; else answer; fi ;;
                "@tessvol result "*)
                    echo "${line#@tessvol result } $n $SECONDS" >>"$work/results"
                    id=${line#@tessvol result }
                    if [ "${id%% *}" = "$running_long" ]; then
                        running_long=''
                        if $deferred; then deferred=false; answer; fi
                    fi ;;
                "@tessvol begin "*) out=$work/out.${line#@tessvol begin }; : >"$out" ;;
                "@tessvol end "*) out='' ;;
                "@tessvol qemu "*) echo "${line#@tessvol qemu }" >"$work/vm$n.status" ;;
                "@tessvol done") ;;
                *)
                    if [ -n "$out" ]; then echo "$line" >>"$out"; else echo "$line" >>"$work/vm$n.log"; fi ;;
            esac
        done
    exec {in}>&-
}
